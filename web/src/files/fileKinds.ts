// Which files the browser can show, by extension, and how large they may be before the server is asked for them.

export type FileKind = 'image' | 'text' | 'other';

export const IMAGE_LIMIT_BYTES = 25 * 1024 * 1024;
export const TEXT_LIMIT_BYTES = 2 * 1024 * 1024;
/** Texts longer than this are marked as cut short: the editor is not made for them. */
export const TEXT_TRUNCATE_CHARS = 200_000;

const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png'];
const TEXT_EXTENSIONS = [
  'json', 'jsonl', 'csv', 'tsv', 'txt', 'md', 'log', 'geojson', 'yaml', 'yml', 'toml', 'ini', 'cfg', 'xml', 'srt',
];

/** The text after the last ".", lower-cased; "" for a name without one. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function fileKind(name: string): FileKind {
  const extension = extensionOf(name);
  if (IMAGE_EXTENSIONS.includes(extension)) return 'image';
  if (TEXT_EXTENSIONS.includes(extension)) return 'text';
  return 'other';
}

export function sizeLimit(kind: FileKind): number {
  return kind === 'image' ? IMAGE_LIMIT_BYTES : kind === 'text' ? TEXT_LIMIT_BYTES : 0;
}

/** Whether a file of this kind and size is too large to be shown. */
export function overLimit(kind: FileKind, size: number): boolean {
  return kind !== 'other' && size > sizeLimit(kind);
}
