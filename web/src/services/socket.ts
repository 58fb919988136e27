// The page's one WebSocket client, created and connected by the first view that
// needs it and never closed by the views.
import { feedURL, WsClient } from '../lib/ws';

let client: WsClient | null = null;

export function sharedSocket(): WsClient {
  if (!client) {
    client = new WsClient(feedURL(window.location), {
      create: (url) => new WebSocket(url),
      setTimer: (fn, ms) => window.setTimeout(fn, ms),
      log: (...args) => console.warn(...args),
    });
  }
  client.connect();
  return client;
}
