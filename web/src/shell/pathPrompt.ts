import type { PathPromptRequest } from './bridge';

// In a browser the files live on the server, out of reach of the browser's own file dialogs. The prompt takes a
// server path as text instead; every later command uses it as it is. It is plain DOM so the bridge can use it
// before (and independently of) the React tree.

export const PROMPT_HINT = '输入服务器上的绝对路径';
export const PROMPT_CANCEL = '取消';
export const PROMPT_CONFIRM = '确定';

let closeOpenPrompt: (() => void) | null = null;

export function promptForPath(request: PathPromptRequest, doc: Document = document): Promise<string | null> {
  // One prompt at a time: a new one answers the previous with null.
  closeOpenPrompt?.();

  return new Promise((resolve) => {
    const overlay = doc.createElement('div');
    overlay.className = 'path-prompt';
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-label', request.title);

    const panel = doc.createElement('form');
    panel.className = 'path-prompt__panel';

    const title = doc.createElement('h2');
    title.className = 'path-prompt__title';
    title.textContent = request.title;

    const input = doc.createElement('input');
    input.className = 'path-prompt__input';
    input.type = 'text';
    input.spellcheck = false;
    input.autocomplete = 'off';
    input.value = request.defaultPath;
    input.setAttribute('aria-label', request.title);

    const hint = doc.createElement('p');
    hint.className = 'path-prompt__hint';
    hint.textContent = PROMPT_HINT;

    const buttons = doc.createElement('div');
    buttons.className = 'path-prompt__buttons';
    const cancel = doc.createElement('button');
    cancel.type = 'button';
    cancel.className = 'button';
    cancel.textContent = PROMPT_CANCEL;
    const confirm = doc.createElement('button');
    confirm.type = 'submit';
    confirm.className = 'button button--primary';
    confirm.textContent = PROMPT_CONFIRM;
    buttons.append(cancel, confirm);

    panel.append(title, input, hint, buttons);
    overlay.append(panel);

    const finish = (answer: string | null) => {
      doc.removeEventListener('keydown', onKeyDown, true);
      overlay.remove();
      if (closeOpenPrompt === close) closeOpenPrompt = null;
      resolve(answer);
    };
    const close = () => finish(null);
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        close();
      }
    };

    panel.addEventListener('submit', (event) => {
      event.preventDefault();
      const text = input.value.trim();
      finish(text === '' ? null : text);
    });
    cancel.addEventListener('click', close);
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    doc.addEventListener('keydown', onKeyDown, true);

    closeOpenPrompt = close;
    doc.body.append(overlay);
    input.focus();
    input.select();
  });
}
