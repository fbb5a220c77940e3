import { useEffect, useState } from 'react';
import { useMessages } from '../app/context';
import { invoke } from '../shell/invoke';
import { reportError } from '../shell/toasts';
import { ViewFrame } from './ViewFrame';

interface AppVersion {
  name: string;
  version: string;
  buildId: string;
}

const HELP_URL = 'https://garvik.invalid/help';

// The version cannot change while the page is open: ask once, however often the view is opened.
let versionRequest: Promise<AppVersion> | null = null;

function appVersion(): Promise<AppVersion> {
  versionRequest ??= invoke<AppVersion>('get_app_version').catch((error: unknown) => {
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

  const openHelp = () => {
    // A browser served by garvik cannot open windows on the server; the refusal is expected there.
    invoke('open_external_url', { url: HELP_URL }).catch(() => undefined);
  };

  return (
    <ViewFrame id="about">
      <dl className="facts">
        <dt>{messages.about.version}</dt>
        <dd data-testid="about-version">{version ? `${version.name} ${version.version}` : '…'}</dd>
        <dt>{messages.about.build}</dt>
        <dd>{version ? version.buildId || '—' : '…'}</dd>
      </dl>
      <button type="button" className="button button--quiet" onClick={openHelp}>
        {messages.about.help}
      </button>
    </ViewFrame>
  );
}
