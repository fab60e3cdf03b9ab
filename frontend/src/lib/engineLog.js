// The engine's log lines as the host and the companion send them: numbered, with a level.

export const LOG_LEVELS = Object.freeze(['error', 'warn', 'info', 'debug', 'trace']);

/** The lines of a host or companion reply, each checked; anything malformed is left out. */
export function normalizeLogLines(reply) {
  const lines = Array.isArray(reply?.lines) ? reply.lines : [];
  return lines
    .filter((line) => line && Number.isSafeInteger(line.n) && typeof line.text === 'string')
    .map((line) => ({
      n: line.n,
      level: LOG_LEVELS.includes(line.level) ? line.level : 'info',
      text: line.text,
    }));
}
