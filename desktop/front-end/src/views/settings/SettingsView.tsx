// The settings overlay: shortcuts, notifications, approval rules and the rest of the user's choices.
// Page's loop.
import { usePlatform } from "../../app/context";

export function SettingsView() {
  const { store } = usePlatform();
  return (
    <div className="nv-settings" data-slot="settings" role="dialog" aria-label="Settings">
      <button type="button" onClick={() => store.getState().toggleSettings(false)}>
        Close
      </button>
    </div>
  );
}
