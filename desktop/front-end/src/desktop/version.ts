// The window program's version. Its one source is package.json, which the window program's build
// reads too, so the window, its front end and what the front end tells app frames agree.
import { version } from "../../package.json";

export const APP_VERSION: string = version;
