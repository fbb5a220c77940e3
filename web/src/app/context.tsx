import { createContext, type ReactNode, useCallback, useContext, useMemo, useState, useSyncExternalStore } from 'react';
import { type Language, loadMessages, type Messages, storeLanguage } from '../i18n/language';
import { KEYS } from '../storage/keys';
import type { StoredValues } from '../storage/kv';
import type { Theme } from '../storage/launch';
import type { SettingsSnapshot, SettingsStore } from '../storage/settingsStore';
import { applyTheme } from './theme';

interface AppContextValue {
  language: Language;
  messages: Messages;
  setLanguage(language: Language): void;
  theme: Theme;
  setTheme(theme: Theme): void;
  values: StoredValues;
  settings: SettingsStore;
}

const AppContext = createContext<AppContextValue | null>(null);

export function AppProvider(props: {
  initialLanguage: Language;
  initialMessages: Messages;
  initialTheme: Theme;
  values: StoredValues;
  settings: SettingsStore;
  children: ReactNode;
}) {
  const { values, settings } = props;
  const [language, setLanguageState] = useState(props.initialLanguage);
  const [messages, setMessages] = useState(props.initialMessages);
  const [theme, setThemeState] = useState(props.initialTheme);

  const setLanguage = useCallback(
    (next: Language) => {
      void loadMessages(next).then((loaded) => {
        setLanguageState(loaded.language);
        setMessages(loaded.messages);
        document.documentElement.lang = loaded.language;
        storeLanguage(values, loaded.language);
      });
    },
    [values],
  );

  const setTheme = useCallback(
    (next: Theme) => {
      setThemeState(next);
      applyTheme(next);
      values.writeText(KEYS.theme, next);
    },
    [values],
  );

  const value = useMemo(
    () => ({ language, messages, setLanguage, theme, setTheme, values, settings }),
    [language, messages, setLanguage, theme, setTheme, values, settings],
  );
  return <AppContext.Provider value={value}>{props.children}</AppContext.Provider>;
}

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp outside AppProvider');
  return value;
}

export function useMessages(): Messages {
  return useApp().messages;
}

export function useSettings(): SettingsSnapshot {
  const { settings } = useApp();
  return useSyncExternalStore(settings.subscribe, settings.getSnapshot);
}
