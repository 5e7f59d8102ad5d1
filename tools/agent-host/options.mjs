// The stand-in's inputs: its command line (as the keeper and the window program pass it), the QV_
// environment they set, and the STANDIN_ knobs through which tests script its behaviour. Pure
// functions; main.mjs reports the warnings they return on standard error.

// main.mjs [--port N] [--watch-parent] [--db PATH] [--standby]; other words are ignored.
export function parseArgs(argv) {
  const opts = { port: 0, watchParent: false, db: null, standby: false, warnings: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') {
      const v = argv[++i];
      if (v !== undefined && /^\d{1,5}$/.test(v) && Number(v) <= 65535) {
        opts.port = Number(v);
      } else {
        opts.warnings.push(`ignoring --port ${JSON.stringify(v ?? '')}: not a port number`);
      }
    } else if (a === '--watch-parent') {
      opts.watchParent = true;
    } else if (a === '--db') {
      const v = argv[++i];
      if (v === undefined) opts.warnings.push('ignoring --db without a path');
      else opts.db = v;
    } else if (a === '--standby') {
      opts.standby = true;
    } else {
      opts.warnings.push(`ignoring argument ${JSON.stringify(a)}`);
    }
  }
  return opts;
}

function count(env, name, warnings) {
  const v = env[name];
  if (v === undefined || v === '') return null;
  if (/^\d+$/.test(v.trim()) && Number.isSafeInteger(Number(v.trim()))) return Number(v.trim());
  warnings.push(`ignoring ${name}=${JSON.stringify(v)}: not a whole number`);
  return null;
}

function text(env, name) {
  const v = env[name];
  return v === undefined ? null : v;
}

function flag(env, name) {
  return env[name] === '1';
}

// Every STANDIN_ knob; README.md documents them.
export function readKnobs(env) {
  const warnings = [];
  const knobs = {
    exitCode: count(env, 'STANDIN_EXIT_CODE', warnings),
    exitAfterMs: count(env, 'STANDIN_EXIT_AFTER_MS', warnings),
    readyDelayMs: count(env, 'STANDIN_READY_DELAY_MS', warnings),
    noReady: flag(env, 'STANDIN_NO_READY'),
    readyLine: text(env, 'STANDIN_READY_LINE'),
    ignoreSigterm: flag(env, 'STANDIN_IGNORE_SIGTERM'),
    floodLines: count(env, 'STANDIN_FLOOD_LINES', warnings),
    stdoutBeforeReady: text(env, 'STANDIN_STDOUT_BEFORE_READY'),
    stdoutAfterReady: text(env, 'STANDIN_STDOUT_AFTER_READY'),
    stdoutAtExit: text(env, 'STANDIN_STDOUT_AT_EXIT'),
    stderrAtExit: text(env, 'STANDIN_STDERR_AT_EXIT'),
    standbyLine: text(env, 'STANDIN_STANDBY_LINE'),
    ignoreDrain: flag(env, 'STANDIN_IGNORE_DRAIN'),
    drainReport: text(env, 'STANDIN_DRAIN_REPORT'),
    activateExitCode: count(env, 'STANDIN_ACTIVATE_EXIT_CODE', warnings),
    rawEcho: flag(env, 'STANDIN_RAW_ECHO'),
    control: flag(env, 'STANDIN_CONTROL'),
    turnStepMs: count(env, 'STANDIN_TURN_STEP_MS', warnings),
  };
  if (knobs.exitCode !== null) knobs.exitCode &= 0xff;
  if (knobs.activateExitCode !== null) knobs.activateExitCode &= 0xff;
  if (knobs.drainReport !== null) {
    try {
      JSON.parse(knobs.drainReport);
    } catch {
      warnings.push('ignoring STANDIN_DRAIN_REPORT: not JSON');
      knobs.drainReport = null;
    }
  }
  return { knobs, warnings };
}

// The build that hello_ok reports: the keeper's QV_HOST_SOURCE when it is a build record, else the
// host folder's own bundle-info.json.
export function buildForHello(hostSourceText, bundleInfo) {
  let src = null;
  if (hostSourceText) {
    try {
      src = JSON.parse(hostSourceText);
    } catch {
      src = null;
    }
  }
  if (src === null || typeof src !== 'object' || typeof src.commit !== 'string') src = null;
  const info = bundleInfo && typeof bundleInfo === 'object' ? bundleInfo : {};
  const commit = src ? src.commit : typeof info.commit === 'string' ? info.commit : 'unknown';
  const pv = src && Number.isSafeInteger(src.protocolVersion) ? src.protocolVersion
           : Number.isSafeInteger(info.protocolVersion) ? info.protocolVersion : 1;
  const build = { commit, protocolVersion: pv };
  for (const key of ['version', 'bundlePath', 'copyDir']) {
    if (src && typeof src[key] === 'string') build[key] = src[key];
  }
  return build;
}
