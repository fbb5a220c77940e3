import { useEffect, useState } from 'react';
import { useMessages } from '../app/context';
import { VIEW_IDS } from '../app/pages';
import type { AppVersion } from '../shell/commands.generated';
import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import { ViewFrame } from './ViewFrame';

const HELP_URL = 'https://garvik.invalid/help';

// The version cannot change while the page is open: ask once, however often the view is opened.
let versionRequest: Promise<AppVersion> | null = null;

function appVersion(): Promise<AppVersion> {
  versionRequest ??= invoke('get_app_version').catch((error: unknown) => {
    versionRequest = null;
    throw error;
  });
  return versionRequest;
}

export default function AboutView() {
  const messages = useMessages();
  const [version, setVersion] = useState<AppVersion | null>(null);

  useEffect(() => {
    let live = true;
    appVersion().then(
      (answer) => live && setVersion(answer),
      (error: unknown) => live && reportError(error),
    );
    return () => {
      live = false;
    };
  }, []);

  const [helpShown, setHelpShown] = useState(false);
  const openHelp = () => {
    // A browser served by garvik cannot open windows on the server; the refusal is expected there, so the page
    // shows its own short guide instead of leaving the click without an answer.
    invoke('open_external_url', { url: HELP_URL }).catch(() => undefined);
    setHelpShown((shown) => !shown);
  };

  return (
    <ViewFrame id="about">
      <dl className="facts">
        <dt>{messages.about.version}</dt>
        <dd data-testid="about-version">{version ? `${version.name} ${version.version}` : '…'}</dd>
        <dt>{messages.about.build}</dt>
        <dd>{version ? version.buildId || '—' : '…'}</dd>
      </dl>
      <button type="button" className="button button--quiet" onClick={openHelp} aria-expanded={helpShown}>
        {messages.about.help}
      </button>
      {helpShown && (
        <dl className="facts about-help" data-testid="about-help">
          {VIEW_IDS.filter((id) => id !== 'about').map((id) => (
            <div key={id}>
              <dt>
                <a href={`#/${id}`}>{messages.nav[id]}</a>
              </dt>
              <dd>{messages.views[id]}</dd>
            </div>
          ))}
        </dl>
      )}
    </ViewFrame>
  );
}
