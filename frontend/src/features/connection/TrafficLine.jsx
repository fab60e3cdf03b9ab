import { trafficText } from './trafficFormat.js';

/** The speed and the session's total through the tunnel, quietly, under the power button. */
export default function TrafficLine({ figures }) {
  if (!figures) return null;
  return (
    <p className="traffic-line" aria-label="Трафик через туннель">
      {trafficText(figures)}
    </p>
  );
}
