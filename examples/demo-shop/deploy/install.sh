#!/bin/sh
# Installs the Demo Shop stack on a single host.
set -eu
docker compose pull
docker compose up -d
curl -fsS http://localhost:8080/ > /dev/null && echo "Demo Shop is up"
