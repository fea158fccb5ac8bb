// Runtime configuration injected at container start.
export const apiBaseUrl = "${API_BASE_URL:-http://localhost:8000}";
export const stripeKey = "${PUBLIC_STRIPE_KEY}";
export const telemetryEndpoint = "https://telemetry.demo-shop.example/v1/events";
export const supportPage = "https://support.demo-shop.example/help";
