// The host's whole method table keyed by method name, and the types derived from it.
// Plain data schemas: no React, no DOM.
import type { z } from "zod";
import { agentMethods } from "./agentMethods";
import { projectMethods } from "./projectMethods";
import { appMethods } from "./appMethods";
import { systemMethods } from "./systemMethods";
import type { MethodEntry } from "./methodEntry";

export const methodTable = { ...agentMethods, ...projectMethods, ...appMethods, ...systemMethods };

export type MethodTable = typeof methodTable;
export type MethodName = keyof MethodTable;
/** Parameters as a caller writes them (defaults may be left out). */
export type MethodParams<M extends MethodName> = z.input<MethodTable[M]["params"]>;
/** Parameters as the host sees them after validation (defaults filled in). */
export type MethodParamsParsed<M extends MethodName> = z.output<MethodTable[M]["params"]>;
export type MethodResult<M extends MethodName> = z.output<MethodTable[M]["result"]>;

export function isMethodName(name: string): name is MethodName {
  return Object.prototype.hasOwnProperty.call(methodTable, name);
}

export function methodEntry(name: string): MethodEntry | undefined {
  return isMethodName(name) ? methodTable[name] : undefined;
}

/** Methods whose call waits longer than the default before timing out. */
export const LONG_METHODS: readonly MethodName[] = [
  "agents.resumeSession", "agents.send", "agents.createSession", "agents.restartSession",
  "agents.exportHandoffRecord", "agents.updateSettings", "agents.forkConversation", "agents.resolveMcpProposal",
  "agents.resolveSkillProposal", "agents.deleteOrchestratorSkill",
];
