// App views inline in conversations, as the stand-in keeps them: a test control that makes a
// session's tool call open an app view (the tool call, its "app_view" open and result, the view's
// instance), and the methods that list, reopen and close those views (`apps.inlineViews`,
// `apps.inlineReopen`, `apps.closeView`). Runs on the host's event loop.

import { HostError } from './connection.mjs';

const OK = { ok: true };

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Registered after the apps family, whose instance map serves the frames and whose closeView this
// one extends; `earlier` gives the method registered before.
export function registerInlineAppMethods(def, host, earlier) {
  const inline = new Map(); // session id + "\n" + call id -> view
  const views = host.appViews;
  let counter = 0;
  const closeEarlier = earlier('apps.closeView');

  const openInstance = (view) => {
    const instanceId = `iv${++counter}`;
    views.set(instanceId, { key: `${view.projectId ?? '_user'}/${view.appId}`, callId: view.callId });
    view.instanceId = instanceId;
    return instanceId;
  };

  def('apps.inlineViews', async (p) => {
    host.sessions.get(p?.sessionId);
    return [...inline.values()]
      .filter((v) => v.sessionId === p.sessionId)
      .map((v) => ({ callId: v.callId, appId: v.appId, projectId: v.projectId, tool: v.tool, kept: v.kept, instanceId: v.instanceId }));
  });
  def('apps.inlineReopen', async (p) => {
    const view = inline.get(`${p?.sessionId}\n${p?.callId}`);
    if (!view || !view.kept) throw new HostError('not_found', 'this view cannot be opened again');
    if (view.instanceId) views.delete(view.instanceId);
    const instanceId = openInstance(view);
    return {
      instanceId, appId: view.appId, projectId: view.projectId, tool: view.tool, toolInput: view.toolInput,
      ...(view.toolResult ? { toolResult: view.toolResult } : {}),
    };
  });
  def('apps.closeView', async (p) => {
    for (const v of inline.values()) if (v.instanceId === p?.instanceId) v.instanceId = null;
    return closeEarlier(p);
  });

  // A tool call of `sessionId` that opens `appId`'s view: {sessionId, appId, projectId?, tool?,
  // toolInput?, text? (the tool result's text), kept?, refuse? (the host refuses the view with this
  // reason: no instance)}. Answers the call and instance ids.
  host.appControls.set('standin.openInlineView', async (params) => {
    if (!isPlainObject(params) || typeof params.sessionId !== 'string' || typeof params.appId !== 'string') {
      throw new HostError('internal', 'standin.openInlineView needs a "sessionId" and an "appId"');
    }
    const session = host.sessions.get(params.sessionId);
    const app = host.findApp({ appId: params.appId, projectId: params.projectId ?? null });
    const tool = typeof params.tool === 'string' ? params.tool : 'show_notes';
    const toolInput = isPlainObject(params.toolInput) ? params.toolInput : {};
    const text = typeof params.text === 'string' ? params.text : `${app.name ?? app.appId} opened`;
    const callId = `call-${host.store.nextId('call')}`;
    const view = {
      sessionId: session.id, callId, appId: app.appId, projectId: app.projectId, tool, toolInput,
      toolResult: { content: [{ type: 'text', text }] }, kept: params.kept !== false, instanceId: null,
    };
    const base = { type: 'app_view', callId, appId: app.appId, projectId: app.projectId, tool };
    host.turns.record(session, 'assistant', 'tool_call', {
      type: 'tool_call', callId, summary: { tool, title: `${app.name ?? app.appId} · ${tool}`, readOnly: true, paths: [] }, input: toolInput,
    });
    if (typeof params.refuse === 'string') {
      host.turns.record(session, 'system', 'app_view', { ...base, phase: 'rejected', reason: params.refuse });
      host.turns.record(session, 'assistant', 'tool_result', { type: 'tool_result', callId, ok: true, summary: text, output: text });
      return { callId, instanceId: null };
    }
    inline.set(`${session.id}\n${callId}`, view);
    const instanceId = openInstance(view);
    host.turns.record(session, 'system', 'app_view', { ...base, phase: 'open', instanceId, toolInput });
    host.turns.record(session, 'assistant', 'tool_result', { type: 'tool_result', callId, ok: true, summary: text, output: text });
    host.turns.record(session, 'system', 'app_view', { ...base, phase: 'result', toolResult: view.toolResult, kept: view.kept });
    return { callId, instanceId };
  });
}
