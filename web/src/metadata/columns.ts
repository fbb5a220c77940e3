// Imported metadata files name their columns in many ways; each known field takes the first source column that
// matches one of its names, compared without case, so common files import without the user mapping anything.

export const COLUMN_TARGETS: readonly [string, readonly string[]][] = [
  ['id', ['source_id', 'id', 'panoid', 'pano_id', 'panoId']],
  ['latitude', ['latitude', 'lat']],
  ['longitude', ['longitude', 'lon', 'lng']],
  ['captured_at', ['captured_at', 'timestamp', 'time']],
  ['date', ['date']],
  ['sequence', ['sequence', 'sequence_id']],
  ['heading', ['heading', 'compass_angle', 'north_angle']],
  ['width', ['width']],
  ['height', ['height']],
];

export type ColumnMap = Record<string, string>;

/** Target field -> source column, for the targets some column matches. */
export function suggestColumnMap(columns: readonly string[]): ColumnMap {
  const map: ColumnMap = {};
  for (const [target, names] of COLUMN_TARGETS) {
    for (const name of names) {
      const found = columns.find((column) => column.toLowerCase() === name.toLowerCase());
      if (found !== undefined) {
        map[target] = found;
        break;
      }
    }
  }
  return map;
}

/** The map as sent: blank choices dropped, undefined when nothing is left (the request then leaves it out). */
export function columnMapForRequest(map: ColumnMap): ColumnMap | undefined {
  const kept = Object.fromEntries(Object.entries(map).filter(([, column]) => column.trim() !== ''));
  return Object.keys(kept).length > 0 ? kept : undefined;
}
