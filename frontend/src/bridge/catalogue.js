// The one list of the host's commands and events that the page uses, by the bridge operation that
// uses each. Every bridge implementation provides exactly OPERATIONS; the shell's calls the host by
// these names, so a new command is one entry here and one operation in each implementation.

export const COMMANDS = Object.freeze({
  startConnection: 'start_connection',
  startKeptConnection: 'start_kept_connection',
  stopConnection: 'stop_connection',
  setConnectPending: 'set_connect_pending',
  getConnectionStatus: 'get_connection_status',
  getConnectionState: 'get_connection_state',
  copyToClipboard: 'copy_to_clipboard',
  openTelegram: 'open_telegram',
  setMinimizeOnClose: 'set_minimize_on_close',
  setMinimizeOnStart: 'set_minimize_on_start',
  setAutostart: 'set_autostart',
  getAutostart: 'get_autostart',
  getLaunchOptions: 'get_launch_options',
  readAccountKey: 'get_account_key',
  writeAccountKey: 'set_account_key',
  getEngineLog: 'get_engine_log',
  openLogFolder: 'open_log_folder',
  showWindow: 'show_window',
  endBlock: 'end_block',
  getBlockSupport: 'get_block_support',
});

export const EVENTS = Object.freeze({
  connectionState: 'connection-state',
  trayConnect: 'tray-connect',
  trayDisconnect: 'tray-disconnect',
  engineLog: 'engine-log',
  traffic: 'traffic',
});

/** Every operation of a bridge implementation: one per command, the subscriptions, the first screen. */
export const OPERATIONS = Object.freeze([
  'takeFirstScreen',
  ...Object.keys(COMMANDS),
  'subscribeConnectionState',
  'subscribeTrayEvents',
  'subscribeEngineLog',
  'subscribeTraffic',
]);
