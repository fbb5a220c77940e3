import { isLanguage, LANGUAGES } from '../i18n/language';
import { useApp } from './context';

export function LanguagePicker(props: { id?: string }) {
  const { language, setLanguage, messages } = useApp();
  return (
    <select
      id={props.id}
      className="select"
      aria-label={messages.prefs.language}
      value={language}
      onChange={(event) => {
        if (isLanguage(event.target.value)) setLanguage(event.target.value);
      }}
    >
      {LANGUAGES.map((entry) => (
        <option key={entry.code} value={entry.code}>
          {entry.label}
        </option>
      ))}
    </select>
  );
}
