// The orchestrator screen, the session grid and the project screen, as the layout mounts them.
import "./grid.css";
import "../apps/apps.css";
export { OrchestratorScreen } from "./OrchestratorScreen";
export { GridScreen } from "./GridScreen";
export { ProjectScreen } from "./ProjectScreen";
