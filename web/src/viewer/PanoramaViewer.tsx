import { useEffect, useRef, useState } from 'react';
import * as THREE from 'three';
import { useMessages } from '../app/context';
import { describeError, errorText } from '../shell/errors';
import { fileUrl, invoke } from '../shell/invoke';
import {
  dragged,
  INITIAL_VIEW,
  lookDirection,
  pixelRatio,
  SPHERE_RADIUS,
  SPHERE_SEGMENTS,
  textureSize,
  type ViewAngles,
  viewSize,
  wheeled,
} from './camera';
import './viewer.css';

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('Image file is missing.'));
    image.src = src;
  });
}

/** The image as a texture source no wider than the texture limit. */
function textureSource(image: HTMLImageElement): { source: HTMLImageElement | HTMLCanvasElement; lowResolution: boolean } {
  const size = textureSize(image.naturalWidth, image.naturalHeight);
  if (!size.lowResolution) return { source: image, lowResolution: false };
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  canvas.getContext('2d')!.drawImage(image, 0, 0, size.width, size.height);
  return { source: canvas, lowResolution: true };
}

/** An equirectangular panorama drawn on the inside of a sphere, looked at from its centre. */
function SphereView(props: { image: HTMLImageElement; onLowResolution: (low: boolean) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<ViewAngles>(INITIAL_VIEW);
  const drawRef = useRef<((view: ViewAngles) => void) | null>(null);
  const { image, onLowResolution } = props;

  useEffect(() => {
    const element = host.current!;
    // The drawing buffer is kept so that what is shown can be read back (a screenshot, a copy of the view).
    const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    renderer.setPixelRatio(pixelRatio(window.devicePixelRatio));
    element.append(renderer.domElement);

    const { source, lowResolution } = textureSource(image);
    onLowResolution(lowResolution);
    const texture = new THREE.Texture(source);
    texture.colorSpace = THREE.SRGBColorSpace;
    texture.needsUpdate = true;
    const geometry = new THREE.SphereGeometry(SPHERE_RADIUS, SPHERE_SEGMENTS.width, SPHERE_SEGMENTS.height);
    // Seen from inside, the sphere must be mirrored for the image to read the right way round.
    geometry.scale(-1, 1, 1);
    const material = new THREE.MeshBasicMaterial({ map: texture });
    const scene = new THREE.Scene();
    scene.add(new THREE.Mesh(geometry, material));
    const camera = new THREE.PerspectiveCamera(INITIAL_VIEW.fov, 1, 0.1, SPHERE_RADIUS * 2);

    let current = INITIAL_VIEW;
    const draw = (next: ViewAngles) => {
      current = next;
      const size = viewSize(element.clientWidth, element.clientHeight);
      renderer.setSize(size.width, size.height);
      camera.aspect = size.width / size.height;
      camera.fov = next.fov;
      camera.updateProjectionMatrix();
      camera.lookAt(...lookDirection(next));
      renderer.render(scene, camera);
    };
    drawRef.current = draw;
    draw(current);
    const resize = new ResizeObserver(() => draw(current));
    resize.observe(element);
    return () => {
      resize.disconnect();
      drawRef.current = null;
      geometry.dispose();
      material.dispose();
      texture.dispose();
      renderer.dispose();
      renderer.domElement.remove();
    };
  }, [image, onLowResolution]);

  useEffect(() => drawRef.current?.(view), [view]);

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    event.currentTarget.setPointerCapture(event.pointerId);
    let last = { x: event.clientX, y: event.clientY };
    const target = event.currentTarget;
    const move = (moveEvent: PointerEvent) => {
      const dx = moveEvent.clientX - last.x;
      const dy = moveEvent.clientY - last.y;
      last = { x: moveEvent.clientX, y: moveEvent.clientY };
      setView((previous) => dragged(previous, dx, dy));
    };
    const up = () => {
      target.removeEventListener('pointermove', move);
      target.removeEventListener('pointerup', up);
      target.removeEventListener('pointercancel', up);
    };
    target.addEventListener('pointermove', move);
    target.addEventListener('pointerup', up);
    target.addEventListener('pointercancel', up);
  };

  // React's wheel listener is passive; the page must not scroll while the user zooms.
  useEffect(() => {
    const element = host.current!;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      setView((previous) => wheeled(previous, event.deltaY));
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, []);

  return (
    <div
      ref={host}
      className="viewer__sphere"
      data-yaw={view.yaw.toFixed(2)}
      data-pitch={view.pitch.toFixed(2)}
      data-fov={view.fov.toFixed(2)}
      onPointerDown={onPointerDown}
    />
  );
}

/** `projection` as the server names it: 'panorama' and 'perspective' are shown; anything else is not. */
type Loaded = { projection: string; image: HTMLImageElement };

export default function PanoramaViewer(props: { path: string; onClose: () => void }) {
  const messages = useMessages();
  const m = messages.activity;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [lowResolution, setLowResolution] = useState(false);
  const { path, onClose } = props;

  useEffect(() => {
    let live = true;
    setLoaded(null);
    setError(null);
    (async () => {
      const projection = await invoke('get_image_projection', { path });
      const image = await loadImage(fileUrl(path));
      if (live) setLoaded({ projection, image });
    })().catch((failure: unknown) => live && setError(errorText(failure)));
    return () => {
      live = false;
    };
  }, [path]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div className="viewer" role="dialog" aria-modal="true" aria-label={m.viewerTitle}>
      <div className="viewer__bar">
        <span className="viewer__path" title={path}>
          {path}
        </span>
        {loaded && <span className="badge">{loaded.projection === 'perspective' ? m.perspective : m.panorama}</span>}
        {lowResolution && (
          <span className="badge badge--warning" data-testid="viewer-low-resolution">
            {m.lowResolution}
          </span>
        )}
        <button type="button" className="button button--quiet" onClick={onClose}>
          {m.close}
        </button>
      </div>
      <div className="viewer__stage" data-projection={loaded?.projection}>
        {error && (
          <p className="viewer__error" role="alert">
            {describeError(error, messages.errors)}
          </p>
        )}
        {!error && !loaded && <p className="muted">{m.loading}</p>}
        {loaded?.projection === 'perspective' && <img className="viewer__flat" src={loaded.image.src} alt={path} />}
        {loaded?.projection === 'panorama' && <SphereView image={loaded.image} onLowResolution={setLowResolution} />}
      </div>
    </div>
  );
}
