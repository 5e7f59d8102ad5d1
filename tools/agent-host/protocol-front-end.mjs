// What the build puts in place of protocol.mjs: the front end's own schemas (the method table
// and the event union), bundled into the host so both sides read the protocol the same way.
import { HostEvent, methodTable } from '../../desktop/front-end/src/protocol/index.ts';

export const protocol = { methodTable, eventSchema: HostEvent };
