export type Page = 'start' | 'progress' | 'main';

/** The page named by the "window" query parameter; anything else is the main application. */
export function choosePage(search: string): Page {
  const window = new URLSearchParams(search).get('window');
  return window === 'start' || window === 'progress' ? window : 'main';
}

export const VIEW_IDS = ['area', 'metadata', 'download', 'workers', 'activity', 'preferences', 'about'] as const;
export type ViewId = (typeof VIEW_IDS)[number];

export function viewFromHash(hash: string): ViewId | null {
  const id = hash.replace(/^#\/?/, '');
  return (VIEW_IDS as readonly string[]).includes(id) ? (id as ViewId) : null;
}

/** The cookie that lets the server answer "/" with the application instead of sending new visitors to the start page. */
export const ENTERED_COOKIE = 'garvik_web_entered=1; path=/';
