import { loadStripe } from "@stripe/stripe-js";
import { apiBaseUrl, stripeKey } from "./config";

export async function startCheckout(cartId: string) {
  const stripe = await loadStripe(stripeKey);
  const res = await fetch(`${apiBaseUrl}/checkout/${cartId}`, { method: "POST" });
  const { sessionId } = await res.json();
  return stripe?.redirectToCheckout({ sessionId });
}
