// Entry bundled into a browser init script by the page tests.
import { installFakeBridge } from "./fakeBridge";

installFakeBridge(globalThis);
