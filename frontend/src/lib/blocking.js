// The block outside the tunnel: in full mode, while the VPN is not connected, nothing leaves for
// the internet. Only the engine service can keep it; the page asks whether it is there, sends the
// user's choice with each start and shows while it holds.

export const BLOCK_TEXTS = Object.freeze({
  title: 'Блокировать интернет без VPN',
  explanation: 'В полном режиме, пока VPN не подключён, трафик не уходит в интернет мимо туннеля.',
  allowLan: 'Разрешить локальную сеть',
  blocked: 'Интернет заблокирован до подключения',
  lift: 'Отключить блокировку',
  liftFailed: 'Не удалось снять блокировку интернета.',
});

export const BLOCK_UNAVAILABLE = Object.freeze({
  available: false,
  reason: 'Недоступно без службы подключения.',
});

/** The host's answer to whether a block can be kept: {available, reason}, checked. */
export function normalizeBlockSupport(value) {
  if (value?.available === true) return { available: true, reason: null };
  const reason = typeof value?.reason === 'string' && value.reason !== '' ? value.reason : null;
  return { available: false, reason: reason ?? BLOCK_UNAVAILABLE.reason };
}

/** What a start in `mode` asks for: {allowLan} when the user blocks and the host can, else null. */
export function blockChoice(record, mode, support) {
  if (mode !== 'full' || !support?.available || record.blockWithoutVpn !== true) return null;
  return { allowLan: record.allowLan !== false };
}
