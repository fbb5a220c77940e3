// The names under which the front end keeps its state in the browser. They are shared with earlier installs of the
// same origin, so a name never changes once released; a new layout gets a new version suffix instead.

export const KEYS = {
  config: 'garvik.config.v1',
  profiles: 'garvik.profiles.v1',
  recentTasks: 'garvik.recentTasks.v1',
  areaCalibration: 'garvik.areaCalibration.v1',
  workerSetup: 'garvik.workerSetup.v1',
  launchMode: 'garvik.launchMode',
  pendingProject: 'garvik.pendingProject',
  metadataSession: 'garvik.metadata.session.v1',
  recentProjects: 'garvik.recent-projects.v1',
  sessionMapView: 'garvik.session-map.view.v1',
  language: 'garvik.language.v1',
  theme: 'garvik.theme.v1',
  progressOverlayCompact: 'garvik.progressOverlay.compact.v1',
  // A stop of the local controller asked in one tab, with the controller it stopped: its silence is no fault in others.
  localControllerStop: 'garvik.localControllerStop.v1',
  // The newest download run a start of this browser filed, without any pairing code: what a new tab shows.
  lastStartedRun: 'garvik.download.lastStartedRun.v1',
} as const;

// Pairing codes are credentials for a controller. They are kept for the life of the browser tab only (session
// storage), never in local storage, which outlives the session on disk.
export const SESSION_KEYS = {
  pairingCodes: 'garvik.workerSetup.pairingCodes.v1',
  // The distributed run the Download view shows, with the code it was started with, so a reload follows it again.
  remoteRun: 'garvik.download.remoteRun.v1',
  // The run of this machine's engine the Download view shows, when it shows one: the tab's own, before newer ones.
  localRun: 'garvik.download.localRun.v1',
  // A start sent and not answered yet: should a reload cut its answer off, the next page looks for the job it filed.
  sentStart: 'garvik.download.sentStart.v1',
} as const;
