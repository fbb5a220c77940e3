import { describe, expect, it } from 'vitest';
import { dragged, INITIAL_VIEW, pixelRatio, textureSize, viewSize, wheeled } from './camera';

describe('viewer camera', () => {
  it('turns by -0.12 and +0.12 degrees per dragged pixel, pitch kept within ±85', () => {
    expect(dragged(INITIAL_VIEW, 100, 50)).toEqual({ yaw: -12, pitch: 6, fov: 70 });
    expect(dragged(INITIAL_VIEW, 0, 1000).pitch).toBe(85);
    expect(dragged(INITIAL_VIEW, 0, -1000).pitch).toBe(-85);
  });

  it('zooms by 0.035 degrees per wheel unit within 35..95', () => {
    expect(wheeled(INITIAL_VIEW, -400).fov).toBeCloseTo(56);
    expect(wheeled(INITIAL_VIEW, -5000).fov).toBe(35);
    expect(wheeled(INITIAL_VIEW, 5000).fov).toBe(95);
  });

  it.each([
    [8192, 4096, { width: 4096, height: 2048, lowResolution: true }],
    [4096, 2048, { width: 4096, height: 2048, lowResolution: false }],
    [512, 256, { width: 512, height: 256, lowResolution: false }],
  ])('a %i x %i image gets a texture of %o', (width, height, expected) => {
    expect(textureSize(width, height)).toEqual(expected);
  });

  it('keeps the view at least 320 x 260 and the pixel ratio at most 2', () => {
    expect(viewSize(100, 900)).toEqual({ width: 320, height: 900 });
    expect(pixelRatio(3)).toBe(2);
    expect(pixelRatio(1.5)).toBe(1.5);
  });
});
