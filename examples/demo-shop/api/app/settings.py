DATABASE_URL = "${DATABASE_URL}"
REDIS_URL = "${REDIS_URL:-redis://localhost:6379/0}"
LICENSE_SERVER_URL = "licence.demo-shop.example"
