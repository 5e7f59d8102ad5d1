// The agent host's protocol vocabulary: records, the event union, the method table and the frames.
// Plain data schemas: no React, no DOM; the stand-in host imports this module too.
export * from "./ids";
export * from "./hostError";
export * from "./sessionRecords";
export * from "./projectRecords";
export * from "./toolRecords";
export * from "./appRecords";
export * from "./machineRecords";
export * from "./settingsRecords";
export * from "./events";
export * from "./frames";
export * from "./methodEntry";
export * from "./methods";
