// Usage figures of the agent tools, and the tools of remote machines, from fixtures a test sets
// through the control `standin.fixture`: "usage" maps a tool name, or "<machine>/<tool>" for a
// remote machine, to a usage record, to "unsupported", or to {"error": {"code", "message"}};
// "machineTools" maps a machine id to the tools detected there. Runs on the host's event loop.

import { HostError } from './connection.mjs';

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// `earlier` gives the method registered before these, which answers for this computer.
export function registerUsageMethods(def, host, earlier) {
  const fixtures = () => (host.store.world.fixtures ??= {});
  const localDetect = earlier('agents.detect');

  def('agents.detect', async (p) => {
    if (typeof p?.machine !== 'string') return localDetect(p);
    return fixtures().machineTools?.[p.machine] ?? [];
  });
  def('agents.usage', async (p) => {
    const key = (typeof p?.machine === 'string' ? p.machine + '/' : '') + p?.tool;
    const given = fixtures().usage?.[key];
    if (given === undefined || given === 'unsupported') {
      return { supported: false, reason: 'the stand-in keeps no usage', usage: null };
    }
    if (isPlainObject(given) && isPlainObject(given.error)) {
      throw new HostError(given.error.code ?? 'internal', String(given.error.message ?? 'usage failed'));
    }
    return { supported: true, usage: given };
  });
}
