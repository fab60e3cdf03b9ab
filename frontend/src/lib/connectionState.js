// The host owns the connection state; the page only shows it. Every state the page receives
// (command answer, host event, companion reply) passes through normalizeConnectionState, so a
// malformed object can never show a connection that the host did not report.

export const CONNECTION_STATES = Object.freeze(['disconnected', 'connecting', 'connected', 'disconnecting']);

export const DISCONNECTED_STATE = Object.freeze({
  state: 'disconnected',
  since: null,
  error: null,
  latencyMs: null,
  reachable: true,
  reason: null,
  blocking: false,
});

/**
 * {state, since, error, latencyMs, reachable, reason} with every field checked; anything unknown
 * reads as disconnected. `reachable` is true unless the host says otherwise (an older host does
 * not send it), `reason` is the host's own words for a reconnect it makes by itself, `blocking`
 * that the engine service keeps the internet blocked outside the tunnel.
 */
export function normalizeConnectionState(value) {
  if (!value || typeof value !== 'object' || !CONNECTION_STATES.includes(value.state)) {
    return DISCONNECTED_STATE;
  }
  const since = Number.isFinite(value.since) ? value.since : null;
  const error = typeof value.error === 'string' && value.error !== '' ? value.error : null;
  const latencyMs =
    Number.isFinite(value.latencyMs) && value.latencyMs >= 0 ? Math.round(value.latencyMs) : null;
  const reachable = value.reachable !== false;
  const reason = typeof value.reason === 'string' && value.reason !== '' ? value.reason : null;
  const blocking = value.blocking === true;
  return { state: value.state, since, error, latencyMs, reachable, reason, blocking };
}
