// Whether a controller's address names this machine: such a controller is reached without leaving it, and takes
// the calls that need a pairing code from here without one.

/** Whether a controller URL names this machine; a blank URL counts as local. */
export function isLoopbackUrl(url: string): boolean {
  const text = url.trim();
  if (text === '') return true;
  let host: string;
  try {
    host = new URL(text.includes('://') ? text : `http://${text}`).hostname.toLowerCase();
  } catch {
    host = text.toLowerCase();
  }
  return (
    host === '' ||
    host === 'localhost' ||
    host === '::1' ||
    host === '[::1]' ||
    host.startsWith('127.') ||
    host.endsWith('.localhost')
  );
}
