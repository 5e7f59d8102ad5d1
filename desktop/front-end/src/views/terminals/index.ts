// The terminal views: the evidence panel's Terminal tab and the command runner overlay.
export { TerminalTab, type TerminalTabProps } from "./TerminalTab";
export { CommandRunner, type CommandRunnerProps } from "./CommandRunner";
