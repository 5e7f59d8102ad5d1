// Opening a web address in the desktop's default program, through the window program's opener
// (which only opens the addresses of its scope). Runs on the page's loop.
import { invoke } from "./bridge";

export async function openUrl(url: string): Promise<void> {
  try {
    await invoke("plugin:opener|open_url", { url });
  } catch (e) {
    // The bridge rejects with the error text.
    throw e instanceof Error ? e : new Error(String(e));
  }
}
