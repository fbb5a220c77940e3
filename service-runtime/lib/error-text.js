// The words of an error for a person to read. Some errors carry none of their own: a connection that failed on every
// address of a host is an AggregateError with an empty message, and wrappers keep the reason in `cause`. Those
// would otherwise be recorded as an empty text, which tells nobody anything.

const MAX_DEPTH = 4;

export function errorText(error, depth = 0) {
  if (error === null || error === undefined) return 'unknown error';
  if (typeof error !== 'object') return String(error) || 'unknown error';
  const own = typeof error.message === 'string' ? error.message.trim() : '';
  const inner = [];
  if (depth < MAX_DEPTH) {
    if (Array.isArray(error.errors)) {
      for (const each of error.errors) {
        const text = errorText(each, depth + 1);
        if (!inner.includes(text)) inner.push(text);
      }
    }
    if (error.cause !== undefined) inner.push(errorText(error.cause, depth + 1));
  }
  const reason = inner.join('; ');
  if (own && reason && !own.includes(reason)) return `${own}: ${reason}`;
  if (own) return own;
  if (reason) return reason;
  return typeof error.code === 'string' ? error.code : error.name || 'unknown error';
}
