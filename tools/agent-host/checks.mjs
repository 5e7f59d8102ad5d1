// Checks calls and events against the front end's schemas (protocol.mjs): parameters are parsed
// with the method's parameter schema (defaults filled in; a failure is an `internal` error with
// the schema's message), and every event the host emits is checked against the event union, so a
// mistake in a script shows here instead of as an event the client silently drops. Without the
// schemas (a run from the source folder) both pass everything through.

import { protocol } from './protocol.mjs';
import { HostError } from './connection.mjs';

function issueText(error) {
  const issue = error?.issues?.[0];
  if (!issue) return String(error?.message ?? error);
  const where = issue.path?.length ? `${issue.path.join('.')}: ` : '';
  return `${where}${issue.message}`;
}

export function createChecker(log) {
  const methods = protocol?.methodTable ?? null;
  const eventSchema = protocol?.eventSchema ?? null;
  if (!protocol) log('no front-end schemas in this copy: calls and events are not checked');
  return {
    available: Boolean(protocol),
    // The parameters as the method's schema reads them; unknown methods pass unchanged (the
    // method table of the host decides whether it serves them).
    params(method, params) {
      const entry = methods?.[method];
      const schema = entry?.params;
      if (!schema) return params;
      const r = schema.safeParse(params);
      if (!r.success) throw new HostError('internal', `bad parameters for ${method}: ${issueText(r.error)}`);
      return r.data;
    },
    // Whether the front end would accept the event; the reason when it would not.
    event(event) {
      if (!eventSchema) return null;
      const r = eventSchema.safeParse(event);
      return r.success ? null : issueText(r.error);
    },
  };
}
