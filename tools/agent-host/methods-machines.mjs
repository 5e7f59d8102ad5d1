// The machines' methods of the stand-in: linked computers kept as records in the world (a fixture
// gives them any state), added and removed, reconnected, installed, updated, rolled back and
// uninstalled by walking the operation's steps as "machine_status" events. Nothing here reaches a
// network or another computer. Runs on the host's event loop.

import { HostError } from './connection.mjs';

const OK = { ok: true };

const STEPS = {
  install: ['preflight', 'registry', 'node', 'norvanta', 'start', 'check'],
  update: ['preflight', 'registry', 'norvanta', 'stop', 'switch', 'start', 'check', 'prune'],
  rollback: ['stop', 'switch', 'start', 'check'],
  uninstall: ['stop', 'autostart', 'remove'],
};

function blankMachine(id, fields) {
  return {
    id, name: fields.name, sshTarget: fields.sshTarget, shell: fields.shell ?? 'posix', wslDistro: fields.wslDistro ?? null,
    command: fields.command ?? null, status: 'not_running', error: null, versions: null, lastConnectedAt: null, localPort: null,
    sameLocalPort: false, hostStarted: null, install: null, operation: null, autostart: null,
  };
}

export function registerMachineMethods(def, host) {
  const { store, stream } = host;
  const world = () => store.world;
  const list = () => (world().machines ??= []);
  const pause = () => host.knobs.turnStepMs ?? 20;
  const hubVersion = () => host.build?.version ?? '0.0.0';
  const publish = (m) => {
    store.changed();
    stream.emit({ type: 'machine_status', machine: m });
    return m;
  };
  const machine = (id) => {
    const m = list().find((x) => x.id === id);
    if (!m) throw new HostError('internal', `no machine ${id}`);
    return m;
  };
  // A fixture may make an action fail: `failures: {install: "message", ...}` on the machine record.
  const failure = (m, action) => m.failures?.[action];
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Walks the steps as events, then ends in the final state; a busy machine refuses a second operation.
  async function operate(m, kind, target, finish) {
    if (m.operation) throw new HostError('internal', `${m.name} is busy: ${m.operation.kind}`);
    for (const step of STEPS[kind]) {
      m.operation = { kind, step, target, at: Date.now() };
      publish(m);
      await wait(pause());
    }
    m.operation = null;
    const fail = failure(m, kind);
    if (fail) {
      publish(m);
      throw new HostError('internal', fail);
    }
    finish();
    publish(m);
    return m;
  }

  def('machines.list', async () => list());
  def('machines.add', async (p) => {
    if (list().some((m) => m.name === p.name)) throw new HostError('internal', `a machine named ${p.name} is already linked`);
    world().counters.machine = (world().counters.machine ?? 0) + 1;
    const m = blankMachine(`m${world().counters.machine}`, p);
    list().push(m);
    return publish(m);
  });
  def('machines.remove', async (p) => {
    const m = machine(p.machineId);
    world().machines = list().filter((x) => x !== m);
    store.changed();
    return OK;
  });
  def('machines.reconnect', async (p) => {
    const m = machine(p.machineId);
    const fail = failure(m, 'reconnect');
    if (fail) throw new HostError('internal', fail);
    m.status = m.versions && !m.versions.accepted && m.versions.older !== null ? 'versions_differ' : m.install?.current ? 'connected' : m.status;
    if (m.status === 'connected') m.error = null;
    return publish(m);
  });
  def('machines.acceptVersions', async (p) => {
    const m = machine(p.machineId);
    if (!m.versions?.compatible) throw new HostError('version_mismatch', 'machines on different protocol versions cannot connect');
    m.versions.accepted = true;
    m.status = 'connected';
    m.error = null;
    return publish(m);
  });
  const installResult = (m) => ({ machine: m, current: m.install.current, previous: m.install.previous ?? null, removed: [], left: [] });
  def('machines.install', async (p) => {
    const m = machine(p.machineId);
    await operate(m, 'install', hubVersion(), () => {
      m.install = { managed: true, current: { version: hubVersion(), node: '22.12.0' }, previous: null };
      m.status = 'connected';
      m.error = null;
      m.hostStarted = { how: 'detached', at: Date.now(), note: null };
    });
    return installResult(m);
  });
  def('machines.update', async (p) => {
    const m = machine(p.machineId);
    await operate(m, 'update', hubVersion(), () => {
      const before = m.install?.current ?? (m.versions ? { version: m.versions.remote.version, node: '22.12.0' } : null);
      m.install = { managed: true, current: { version: hubVersion(), node: '22.12.0' }, previous: before };
      m.versions = null;
      m.status = 'connected';
      m.error = null;
    });
    return installResult(m);
  });
  def('machines.rollback', async (p) => {
    const m = machine(p.machineId);
    const previous = m.install?.previous;
    if (!previous) throw new HostError('internal', `${m.name} has no earlier version to roll back to`);
    await operate(m, 'rollback', previous.version, () => {
      m.install = { managed: true, current: previous, previous: null };
    });
    return installResult(m);
  });
  def('machines.uninstall', async (p) => {
    const m = machine(p.machineId);
    await operate(m, 'uninstall', null, () => {
      m.install = null;
      m.autostart = m.autostart ? { ...m.autostart, on: false } : null;
      m.status = 'not_running';
      m.hostStarted = null;
    });
    return { machine: m, stopped: true };
  });
  def('machines.autostart', async (p) => {
    const m = machine(p.machineId);
    if (!m.autostart) throw new HostError('internal', `${m.name} does not say how it starts programs`);
    if (p.on !== undefined) {
      const fail = failure(m, 'autostart');
      if (fail) throw new HostError('internal', fail);
      m.autostart = { ...m.autostart, on: p.on };
      publish(m);
    }
    return { machine: m, autostart: m.autostart };
  });
  def('machines.activity', async (p) => ({ activity: machine(p.machineId).activity ?? null }));
}
