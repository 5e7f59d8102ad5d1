// The method table of the stand-in: name -> async handler(params, context) giving the result or
// throwing a HostError. The in-memory store, when it comes, registers its method groups here
// (sessions, projects, terminals, ...) beside the test methods.

import { HostError } from './session.mjs';

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// host: the shared host state of main.mjs (stream, knobs, exit, writeStdout, info).
export function createMethods(host) {
  const methods = new Map();

  // Gives back its parameters; with "delayMs" it answers that much later, which lets tests hold
  // a call in progress (for a drain, say).
  methods.set('echo', async (params) => {
    const ms = isPlainObject(params) ? params.delayMs : undefined;
    if (Number.isSafeInteger(ms) && ms > 0) await delay(ms);
    return params;
  });

  // Test controls: only when STANDIN_CONTROL is "1", so that a development host cannot be made to
  // print lines the keeper acts on or to emit arbitrary events.
  if (host.knobs.control) {
    // Writes the text to standard output as given (reports, plain lines, partial lines).
    methods.set('standin.print', async (params) => {
      if (!isPlainObject(params) || typeof params.text !== 'string') {
        throw new HostError('internal', 'standin.print needs a "text" string');
      }
      host.writeStdout(params.text);
      return null;
    });
    // Exits at once with the code, without answering.
    methods.set('standin.exit', async (params) => {
      const code = isPlainObject(params) && Number.isSafeInteger(params.code) ? params.code : 0;
      host.exit(code & 0xff);
      return new Promise(() => {});
    });
    // Puts one event on the stream; answers its sequence number.
    methods.set('standin.emit', async (params) => {
      if (!isPlainObject(params) || !isPlainObject(params.event)) {
        throw new HostError('internal', 'standin.emit needs an "event" object');
      }
      return { seq: host.stream.emit(params.event) };
    });
    // How the host was started: arguments, the QV_ environment, pids, the port.
    methods.set('standin.info', async () => host.info());
  }

  return methods;
}
