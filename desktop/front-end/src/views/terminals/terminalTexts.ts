// The texts of the terminal views, in one place. Pure.

// A dimmed line in the terminal's own colours (SGR 2, faint), on a line of its own.
const dim = (text: string) => "\r\n\x1b[2m" + text + "\x1b[22m\r\n";

export const terminalTexts = {
  openFailed: (message: string) => "Could not open terminal — " + message,
  newTerminal: "New terminal",
  closeTerminal: "Close terminal (the shell exits)",
  restart: "Restart",
  stopCommand: "Stop the command (the log stays in the run window)",
  shellExited: (exitCode: number | null) => dim("— shell exited" + (exitCode === null ? "" : " (" + String(exitCode) + ")") + " —"),
  exited: (exitCode: number | null) => dim("— exited" + (exitCode === null ? "" : " (" + String(exitCode) + ")") + " —"),
  noEarlierOutput: dim("— earlier output could not be read —"),
  openLinkHint: "Open link with Command/Ctrl-click",
  couldNotOpen: (url: string, message: string) => "Could not open " + url + ": " + message,
  disconnectedInput: dim("— not connected to the agent host: input not sent —"),
  // Command runner
  commands: "Commands",
  close: "Close",
  noCommands: "No saved commands yet — add one below. It runs in the project folder.",
  commandPlaceholder: "Command, e.g. pnpm dev",
  namePlaceholder: "Name (optional)",
  renamePlaceholder: "Name (blank removes it)",
  add: "Add",
  name: "Name",
  rename: "Rename",
  run: "Run",
  stop: "Stop",
  notRunYet: "Not run yet — press Run.",
  couldNotRun: (message: string) => "Could not run: " + message,
  lastExit: (exitCode: number | null) => "exit " + (exitCode === null ? "?" : String(exitCode)),
  duplicateCommand: (command: string) => "\"" + command + "\" is already saved",
} as const;
