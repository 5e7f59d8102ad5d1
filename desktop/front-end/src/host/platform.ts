// The host part of the `platform` object: the connection client and the method groups through which the
// store and the views reach the agent host. Built once by start-up; runs on the page's loop.
import { HostClient, type ConnectionChange, type HostClientTimings, type SocketFactory, type TerminalExit, type TerminalOutput } from "./client";
import type { HostEvent } from "../protocol/events";
import type { Timers } from "./timers";
import { agentsGroup, searchGroup } from "./agentsGroup";
import { commandsGroup, fsGroup, gitGroup, processesGroup, projectsGroup, terminalGroup, type NativeFiles } from "./projectGroups";
import { appsGroup, consentsGroup } from "./appsGroup";
import {
  machinesGroup, prefsGroup, rulesGroup, themesGroup, trashGroup, updatesGroup, workspaceGroup,
} from "./systemGroups";

/** A new address of the host, from a "ready" host status. */
export interface EndpointNotice {
  port: number;
  token: string;
}

export interface HostPlatformOptions {
  hostUrl: string;
  token: string;
  /** Start-up's subscription to later "ready" notices; answers the operation that ends it. */
  onEndpointChange?: (handler: (notice: EndpointNotice) => void) => () => void;
  nativeFiles?: NativeFiles;
  socketFactory?: SocketFactory;
  timers?: Timers;
  timings?: Partial<HostClientTimings>;
}

export function loopbackUrl(port: number): string {
  return "ws://127.0.0.1:" + String(port);
}

export function createHostPlatform(options: HostPlatformOptions) {
  const client = new HostClient({
    url: options.hostUrl,
    token: options.token,
    socketFactory: options.socketFactory,
    timers: options.timers,
    timings: options.timings,
  });
  client.connect();
  const stopEndpoint = options.onEndpointChange?.((notice) => {
    client.updateEndpoint(loopbackUrl(notice.port), notice.token);
  });
  return {
    client,
    agents: {
      ...agentsGroup(client),
      subscribe: (handler: (event: HostEvent) => void) => client.onEvent(handler),
      onConnectionChange: (handler: (change: ConnectionChange) => void) => client.onConnectionChange(handler),
    },
    search: searchGroup(client),
    projects: projectsGroup(client),
    git: gitGroup(client),
    fs: fsGroup(client, options.nativeFiles),
    terminal: {
      ...terminalGroup(client),
      onOutput: (handler: (output: TerminalOutput) => void) => client.onTerminalOutput(handler),
      /** Taken by a view that draws the terminal: see HostClient.holdTerminalOutput. */
      hold: (terminalId: string) => client.holdTerminalOutput(terminalId),
      onExit: (handler: (exit: TerminalExit) => void) => client.onTerminalExit(handler),
    },
    commands: commandsGroup(client),
    processes: processesGroup(client),
    apps: appsGroup(client),
    consents: consentsGroup(client),
    machines: machinesGroup(client),
    trash: trashGroup(client),
    workspace: workspaceGroup(client),
    rules: rulesGroup(client),
    prefs: prefsGroup(client),
    themes: themesGroup(client, options.nativeFiles),
    updates: updatesGroup(client),
    dispose: () => {
      stopEndpoint?.();
      client.close();
    },
  };
}

export type HostPlatform = ReturnType<typeof createHostPlatform>;
