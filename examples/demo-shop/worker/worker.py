import os
import time

QUEUE = os.environ.get("QUEUE_NAME", "orders")
WEBHOOK = "${ORDER_WEBHOOK_URL}"

while True:
    time.sleep(5)
