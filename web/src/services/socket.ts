// The page's one WebSocket client, created and connected by the first view that
// needs it and never closed by the views. It carries the local token in its
// address, and starts again when the operator gives the token.
import { localToken, withLocalToken } from '../lib/token';
import { feedURL, WsClient } from '../lib/ws';

let client: WsClient | null = null;

export function sharedSocket(): WsClient {
  if (!client) {
    client = new WsClient(() => withLocalToken(feedURL(window.location), localToken.token()), {
      create: (url) => new WebSocket(url),
      setTimer: (fn, ms) => window.setTimeout(fn, ms),
      log: (...args) => console.warn(...args),
    });
    let last = localToken.token();
    localToken.subscribe(() => {
      const now = localToken.token();
      if (now === last) return;
      last = now;
      if (now) client?.restart();
    });
  }
  client.connect();
  return client;
}
