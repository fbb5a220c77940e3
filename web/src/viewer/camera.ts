// How the panorama viewer's camera answers the pointer and the wheel, apart from any drawing.

export interface ViewAngles {
  /** Degrees, growing to the right as the user looks around. */
  yaw: number;
  pitch: number;
  fov: number;
}

export const INITIAL_VIEW: ViewAngles = { yaw: 0, pitch: 0, fov: 70 };
export const SPHERE_RADIUS = 500;
export const SPHERE_SEGMENTS = { width: 64, height: 32 } as const;
export const MAX_TEXTURE_WIDTH = 4096;
export const MIN_VIEW = { width: 320, height: 260 } as const;
export const MAX_PIXEL_RATIO = 2;

const YAW_PER_PIXEL = -0.12;
const PITCH_PER_PIXEL = 0.12;
const FOV_PER_WHEEL_UNIT = 0.035;
const PITCH_LIMIT = 85;
const FOV_RANGE = [35, 95] as const;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** Dragging the image by (dx, dy) pixels: the scene follows the pointer. */
export function dragged(view: ViewAngles, dx: number, dy: number): ViewAngles {
  return {
    ...view,
    yaw: view.yaw + dx * YAW_PER_PIXEL,
    pitch: clamp(view.pitch + dy * PITCH_PER_PIXEL, -PITCH_LIMIT, PITCH_LIMIT),
  };
}

/** Turning the wheel by `deltaY` units: forward (negative) narrows the field of view, which zooms in. */
export function wheeled(view: ViewAngles, deltaY: number): ViewAngles {
  return { ...view, fov: clamp(view.fov + deltaY * FOV_PER_WHEEL_UNIT, FOV_RANGE[0], FOV_RANGE[1]) };
}

/** The point on the unit sphere that the camera looks at. */
export function lookDirection(view: ViewAngles): [number, number, number] {
  const yaw = (view.yaw * Math.PI) / 180;
  const pitch = (view.pitch * Math.PI) / 180;
  return [Math.sin(yaw) * Math.cos(pitch), Math.sin(pitch), -Math.cos(yaw) * Math.cos(pitch)];
}

/** The texture size for an image: wide panoramas are scaled down to what every WebGL device can hold. */
export function textureSize(width: number, height: number): { width: number; height: number; lowResolution: boolean } {
  if (width <= MAX_TEXTURE_WIDTH) return { width, height, lowResolution: false };
  return { width: MAX_TEXTURE_WIDTH, height: Math.max(1, Math.round((height * MAX_TEXTURE_WIDTH) / width)), lowResolution: true };
}

export function viewSize(width: number, height: number): { width: number; height: number } {
  return { width: Math.max(MIN_VIEW.width, Math.floor(width)), height: Math.max(MIN_VIEW.height, Math.floor(height)) };
}

export function pixelRatio(devicePixelRatio: number): number {
  return Math.min(MAX_PIXEL_RATIO, devicePixelRatio > 0 ? devicePixelRatio : 1);
}
