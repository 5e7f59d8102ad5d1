// What the settings' Apps page and the import dialog need beyond the apps family: an imported app
// remembers the source it was imported from, as the host's record does ("Imported from <source>"),
// and test controls that tell which imports are still prepared and which secret values arrived.
// Runs on the host's event loop.

// earlier(name): the handler registered before this module, which this one wraps.
export function registerSettingsMoreMethods(def, host, earlier) {
  const prepare = earlier('apps.importPrepare');
  const commit = earlier('apps.importCommit');
  const cancel = earlier('apps.importCancel');
  const setSecret = earlier('apps.setSecret');
  const sources = new Map(); // import token -> source, while prepared
  const secrets = new Map(); // "<project or _user>/<app>" -> { name: value }; test hosts only
  def('apps.importPrepare', async (p) => {
    const answer = await prepare(p);
    sources.set(answer.token, String(p.source));
    return answer;
  });
  def('apps.importCommit', async (p) => {
    const app = await commit(p);
    const source = sources.get(p.token);
    sources.delete(p.token);
    // The record is the one the apps family keeps, so the list answers the source from now on.
    if (app.imported && source !== undefined) app.imported.source = source;
    return app;
  });
  def('apps.importCancel', async (p) => {
    sources.delete(p.token);
    return cancel(p);
  });
  def('apps.setSecret', async (p) => {
    const answer = await setSecret(p);
    const key = `${p.projectId ?? '_user'}/${p.appId}`;
    const values = secrets.get(key) ?? {};
    if (p.value === null) delete values[p.name];
    else values[p.name] = p.value;
    secrets.set(key, values);
    return answer;
  });

  host.appControls.set('standin.imports', async () => ({ prepared: [...sources.keys()] }));
  host.appControls.set('standin.secrets', async (params) => secrets.get(String(params?.app)) ?? {});
}
