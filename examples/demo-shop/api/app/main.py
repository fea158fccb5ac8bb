import os

import sentry_sdk
import stripe
from fastapi import FastAPI

sentry_sdk.init(dsn=os.environ.get("SENTRY_DSN"))
stripe.api_key = os.environ["STRIPE_SECRET_KEY"]

app = FastAPI(title="Demo Shop API")

AUTH_ISSUER = "https://login.microsoftonline.com/demo-shop-tenant/v2.0"
PAYMENTS_API = "https://api.stripe.com/v1"
ORDER_CALLBACK = "https://partner.example.org/orders?token=abc123&format=json"


@app.get("/health")
def health():
    return {"status": "ok"}
