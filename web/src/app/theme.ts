import type { Theme } from '../storage/launch';

let followSystem: (() => void) | null = null;

/** Sets the page's colour scheme; "system" follows the operating system, also when it changes later. */
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  followSystem?.();
  followSystem = null;
  if (theme !== 'system') {
    root.dataset.theme = theme;
    return;
  }
  const query = window.matchMedia?.('(prefers-color-scheme: dark)');
  const update = () => {
    root.dataset.theme = query?.matches ? 'dark' : 'light';
  };
  update();
  query?.addEventListener('change', update);
  followSystem = () => query?.removeEventListener('change', update);
}
