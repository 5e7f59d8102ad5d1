// App questions of the stand-in: the permission questions apps ask the user while their views are
// shown (`apps.questions`, `apps.answerQuestion`), and the test controls that ask one and read the
// answers given. Each change is announced with "external_app_questions_changed". Runs on the host's
// event loop.

import { HostError } from './connection.mjs';

const OK = { ok: true };

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Registered after the apps family: its app records name the asking app, and its controls map
// takes these controls.
export function registerAppQuestionMethods(def, host) {
  const open = [];      // questions waiting for an answer, oldest first
  const answered = [];  // { questionId, decision } in the order they came
  let counter = 0;
  const changed = () => host.sessions.emit({ type: 'external_app_questions_changed' });

  def('apps.questions', async () => open);
  def('apps.answerQuestion', async (p) => {
    const at = open.findIndex((q) => q.id === p?.questionId);
    if (at < 0) throw new HostError('not_found', 'this question was already answered or has expired');
    if (p.decision !== 'allow' && p.decision !== 'deny') throw new HostError('internal', '"decision" must be allow or deny');
    open.splice(at, 1);
    answered.push({ questionId: p.questionId, decision: p.decision });
    changed();
    return OK;
  });

  // Asks a question for an app ({appId, projectId?, capability?, text?, origin?}); answers its id.
  host.appControls.set('standin.askApp', async (params) => {
    if (!isPlainObject(params) || typeof params.appId !== 'string') throw new HostError('internal', 'standin.askApp needs an "appId"');
    const app = host.findApp({ appId: params.appId, projectId: params.projectId ?? null });
    const now = Date.now();
    const question = {
      id: `q${++counter}`,
      app: { appId: app.appId, projectId: app.projectId, name: app.name ?? app.appId },
      capability: typeof params.capability === 'string' ? params.capability : 'agent',
      text: typeof params.text === 'string' ? params.text : 'run your default agent in a new session',
      origin: isPlainObject(params.origin) ? params.origin : { appId: app.appId, projectId: app.projectId },
      askedAt: now,
      expiresAt: now + 600_000,
    };
    open.push(question);
    changed();
    return { id: question.id };
  });
  // The questions still open and the answers given; {clear: true} forgets the answers.
  host.appControls.set('standin.appQuestions', async (params) => {
    const out = { open: open.slice(), answered: answered.slice() };
    if (isPlainObject(params) && params.clear === true) answered.length = 0;
    return out;
  });
}
