// Records keyed by session id that change one entry at a time without copying the others. The store
// keeps a map per session id (summaries, timelines, working times); copying all of it for each host
// event made an event cost grow with the number of sessions. A shared record is a hash trie behind a
// read-only object: `record[id]`, `id in record`, Object.keys/values/entries and spreading behave as on a
// plain object (keys in insertion order), so views read it unchanged; each change gives a new record that
// shares every untouched branch with the old one. Pure; runs on the page's loop.

interface Entry<V> {
  key: string;
  hash: number;
  value: V;
  order: number;
}
type Slot<V> = Node<V> | Entry<V>[];
interface Node<V> {
  bits: number;
  slots: Slot<V>[];
}

interface Trie<V> {
  root: Node<V>;
  size: number;
  nextOrder: number;
}

const EMPTY_NODE: Node<never> = { bits: 0, slots: [] };

function hashOf(key: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < key.length; i += 1) h = Math.imul(h ^ key.charCodeAt(i), 0x01000193);
  return h >>> 0;
}

function popcount(n: number): number {
  n -= (n >>> 1) & 0x55555555;
  n = (n & 0x33333333) + ((n >>> 2) & 0x33333333);
  return (Math.imul((n + (n >>> 4)) & 0x0f0f0f0f, 0x01010101) >>> 24);
}

function find<V>(node: Node<V>, hash: number, key: string): Entry<V> | undefined {
  for (let shift = 0; ; shift += 5) {
    const bit = 1 << ((hash >>> shift) & 31);
    if ((node.bits & bit) === 0) return undefined;
    const slot = node.slots[popcount(node.bits & (bit - 1))]!;
    if (Array.isArray(slot)) return slot.find((e) => e.key === key);
    node = slot;
  }
}

function put<V>(node: Node<V>, shift: number, entry: Entry<V>): Node<V> {
  const bit = 1 << ((entry.hash >>> shift) & 31);
  const at = popcount(node.bits & (bit - 1));
  const slots = node.slots.slice();
  if ((node.bits & bit) === 0) {
    slots.splice(at, 0, [entry]);
    return { bits: node.bits | bit, slots };
  }
  const slot = slots[at]!;
  if (!Array.isArray(slot)) {
    slots[at] = put(slot, shift + 5, entry);
  } else if (slot[0]!.hash === entry.hash || shift >= 30) {
    const i = slot.findIndex((e) => e.key === entry.key);
    slots[at] = i < 0 ? [...slot, entry] : slot.map((e, j) => (j === i ? entry : e));
  } else {
    let child: Node<V> = EMPTY_NODE;
    for (const e of slot) child = put(child, shift + 5, e);
    slots[at] = put(child, shift + 5, entry);
  }
  return { bits: node.bits, slots };
}

function remove<V>(node: Node<V>, shift: number, hash: number, key: string): Node<V> {
  const bit = 1 << ((hash >>> shift) & 31);
  if ((node.bits & bit) === 0) return node;
  const at = popcount(node.bits & (bit - 1));
  const slot = node.slots[at]!;
  const slots = node.slots.slice();
  if (Array.isArray(slot)) {
    const rest = slot.filter((e) => e.key !== key);
    if (rest.length === 0) {
      slots.splice(at, 1);
      return { bits: node.bits & ~bit, slots };
    }
    slots[at] = rest;
  } else {
    const child = remove(slot, shift + 5, hash, key);
    if (child === slot) return node;
    if (child.bits === 0) {
      slots.splice(at, 1);
      return { bits: node.bits & ~bit, slots };
    }
    slots[at] = child;
  }
  return { bits: node.bits, slots };
}

function collect<V>(node: Node<V>, out: Entry<V>[]): void {
  for (const slot of node.slots) {
    if (Array.isArray(slot)) out.push(...slot);
    else collect(slot, out);
  }
}

// Each version carries its trie under this key, not enumerable, on the object behind the proxy. (A
// weak map from versions to tries did the same, but thousands of versions a second in a weak map
// made every collection of short-lived objects walk its table.)
const TRIE = Symbol("trie");
const refuse = () => false;

/**
 * A read-only object over one version. Until something enumerates it, reads go to the trie; the first
 * enumeration copies the entries (in insertion order) into the proxy's own target and drops the read
 * traps, so later reads and enumerations of that version run at a plain object's speed.
 */
function wrap<V>(trie: Trie<V>): Record<string, V> {
  const target: Record<string, unknown> = {};
  Object.defineProperty(target, TRIE, { value: trie });
  const handler: ProxyHandler<Record<string, unknown>> = {
    get(t, key) {
      if (typeof key === "string") {
        const entry = find(trie.root, hashOf(key), key);
        if (entry) return entry.value;
      }
      return Reflect.get(t, key);
    },
    has(t, key) {
      return (typeof key === "string" && find(trie.root, hashOf(key), key) !== undefined) || Reflect.has(t, key);
    },
    ownKeys(t) {
      fill();
      return Reflect.ownKeys(t);
    },
    getOwnPropertyDescriptor(t, key) {
      fill();
      return Reflect.getOwnPropertyDescriptor(t, key);
    },
    set: refuse,
    deleteProperty: refuse,
    defineProperty: refuse,
    setPrototypeOf: refuse,
    preventExtensions: refuse,
  };
  const fill = () => {
    const entries: Entry<V>[] = [];
    collect(trie.root, entries);
    entries.sort((a, b) => a.order - b.order);
    for (const e of entries) {
      if (e.key === "__proto__") Object.defineProperty(target, e.key, { value: e.value, writable: true, enumerable: true, configurable: true });
      else target[e.key] = e.value;
    }
    delete handler.get;
    delete handler.has;
    delete handler.ownKeys;
    delete handler.getOwnPropertyDescriptor;
  };
  return new Proxy(target, handler) as Record<string, V>;
}

function ownTrie<V>(record: Record<string, V>): Trie<V> | undefined {
  return (record as unknown as Record<symbol, Trie<V> | undefined>)[TRIE];
}

function trieOf<V>(record: Record<string, V>): Trie<V> {
  const known = ownTrie(record);
  if (known) return known;
  let root: Node<V> = EMPTY_NODE;
  let order = 0;
  for (const [key, value] of Object.entries(record)) {
    root = put(root, 0, { key, hash: hashOf(key), value, order });
    order += 1;
  }
  return { root, size: order, nextOrder: order };
}

/** The record with `key` set to `value`; the same record when it already holds exactly that value. */
export function withEntry<V>(record: Record<string, V>, key: string, value: V): Record<string, V> {
  const trie = trieOf(record);
  const hash = hashOf(key);
  const old = find(trie.root, hash, key);
  if (old && old.value === value && ownTrie(record)) return record;
  const entry: Entry<V> = { key, hash, value, order: old ? old.order : trie.nextOrder };
  return wrap({
    root: put(trie.root, 0, entry), size: trie.size + (old ? 0 : 1), nextOrder: trie.nextOrder + (old ? 0 : 1),
  });
}

/** The record without the given keys; the same record when it holds none of them. */
export function withoutEntries<V>(record: Record<string, V>, keys: Iterable<string>): Record<string, V> {
  const trie = trieOf(record);
  let root = trie.root;
  let size = trie.size;
  for (const key of keys) {
    const hash = hashOf(key);
    if (!find(root, hash, key)) continue;
    root = remove(root, 0, hash, key);
    size -= 1;
  }
  if (root === trie.root && ownTrie(record)) return record;
  return wrap({ root, size, nextOrder: trie.nextOrder });
}

/**
 * Whether two shared records hold the same keys in the same order with every pair of values alike,
 * found by walking only the branches they do not share: a streaming answer gives the sessions map a
 * new version at every delta, and comparing two versions entry by entry cost each view that keeps
 * one a pass over every session at each frame. `same` sees only the values that differ. Undefined
 * when either is not a shared record. False may also mean only that the tries took different
 * shapes for the same keys (a branch split for a key since removed): the caller then does what a
 * change asks, never less.
 */
export function sameSharedRecords<V>(a: Record<string, V>, b: Record<string, V>, same: (x: V, y: V) => boolean): boolean | undefined {
  const x = ownTrie(a);
  const y = ownTrie(b);
  if (!x || !y) return undefined;
  return x === y || (x.size === y.size && sameNodes(x.root, y.root, same));
}

function sameNodes<V>(a: Node<V>, b: Node<V>, same: (x: V, y: V) => boolean): boolean {
  if (a === b) return true;
  if (a.bits !== b.bits) return false;
  for (let i = 0; i < a.slots.length; i += 1) {
    const x = a.slots[i]!;
    const y = b.slots[i]!;
    if (x === y) continue;
    if (Array.isArray(x) !== Array.isArray(y)) return false;
    if (Array.isArray(x) ? !sameEntries(x, y as Entry<V>[], same) : !sameNodes(x, y as Node<V>, same)) return false;
  }
  return true;
}

function sameEntries<V>(a: Entry<V>[], b: Entry<V>[], same: (x: V, y: V) => boolean): boolean {
  if (a.length !== b.length) return false;
  return a.every((e, i) => {
    const f = b[i]!;
    return e.key === f.key && e.order === f.order && (e.value === f.value || same(e.value, f.value));
  });
}

/** Whether the record is a shared record (for tests). */
export function isSharedRecord(record: object): boolean {
  return ownTrie(record as Record<string, unknown>) !== undefined;
}
