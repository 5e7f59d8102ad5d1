// Handing a session off to a fresh one: the prompts, waiting for the running turn and for the note,
// creating the successor in the old one's place, and retiring the old session. Runs on the page's loop.
import { errorMessage } from "../host/hostCallError";
import { sleep } from "../host/timers";
import type { StoreCtx } from "./storeContext";

export const HANDOFF_PROMPT = [
  "You are about to be replaced by a fresh session that starts with no memory of this conversation. Write a handoff note for your successor. Your final message in this turn is the note: the app saves that message to a file and hands the file to your successor. Do not write the note to a file yourself, and do not add a preamble or a closing line around it — whatever your final message says is the note.",
  "",
  'The note is the only thing your successor receives, so make it self-contained — never reference "the conversation above". It is saved as a file, not read as a chat message: **length is not a constraint**. Write with the density of a compaction summary, not the brevity of a reply — when in doubt, include it. If your context contains compaction summaries of earlier phases, transcribe their operational content (state, decisions, tips, conventions) rather than re-summarizing it — every re-summarization loses another layer.',
  "",
  "Cover, in this order:",
  "1. Project & goal — what this project is and what we are working toward.",
  "2. Current state — what is done, what is mid-flight, and the exact state of unfinished work (files, branches, commands to resume).",
  "3. Decisions & why — choices already made, with the reasons and evidence, so your successor does not relitigate them.",
  "4. Next steps — what should happen next, in priority order.",
  "5. Tips & pitfalls — this section evaporates first in handoffs, so be exhaustive, not selective: every practical trick, workaround, non-obvious command, environment quirk, mistake already made, dead end, and thing that looks right but is wrong. A tip that feels too small to mention is exactly the one to write down. If earlier parts of this conversation were compacted into summaries, carry forward every lesson those summaries mention — do not let them die with this session.",
  "6. Working with the user — the language the user speaks, their tone, the response style they prefer, and standing instructions or conventions (build commands, commit style, things never to do).",
  "",
  "Write the note itself in the language the user has mostly used in this conversation.",
].join("\n");

/** The note's first lines for the successor prompt: up to 10 lines from the first non-blank, 700 characters. */
export function noteBeginning(note: string): string {
  const lines = note.split("\n");
  const start = lines.findIndex((l) => l.trim() !== "");
  if (start < 0) return "";
  let head = lines.slice(start, start + 10).join("\n").slice(0, 700);
  if (head.length < note.trim().length) head = head.trimEnd() + "\n…";
  return head;
}

export function successorPrompt(oldName: string, path: string, note: string): string {
  const quoted = noteBeginning(note).split("\n").map((l) => "> " + l).join("\n");
  return [
    'You are taking over from a session named "' + oldName + '". It wrote a handoff note for you and it is on disk, outside the project folder: `' + path + "`. Read it before anything else.",
    "",
    "The note can be long. Read it in pieces (head, tail, byte offsets) or grep it for what you need — you do not have to pull the whole file into one turn.",
    "",
    "It begins:",
    "",
    quoted,
    "",
    "Reply first with a short summary of your understanding of the current state, in the language the note uses.",
  ].join("\n");
}

class HandoffFailure extends Error {}

export async function handoffSession(
  ctx: StoreCtx,
  sessionId: string,
  options: { tool?: string; mode?: "agent" | "record"; deleteOld?: boolean } = {},
): Promise<void> {
  const { get, set, deps, inner } = ctx;
  const platform = get().platform;
  const old = get().sessions[sessionId];
  if (!platform || !old || !old.projectId || inner.handoffs.has(sessionId)) return;
  const mode = options.mode ?? "agent";
  const tool = options.tool ?? old.tool;
  const deleteOld = options.deleteOld ?? mode === "agent";
  const children = Object.values(get().sessions).filter((s) => s.parentSessionId === sessionId && !s.merged);
  if (old.worktree || children.length > 0) {
    set({ toast: "Worktree sessions cannot hand off yet — merge or delete them first" });
    return;
  }
  if (mode === "agent" && (old.pendingQuestions.length > 0 || old.pendingApproval)) {
    set({ toast: "Answer the open " + (old.pendingQuestions.length > 0 ? "question" : "approval") + " first, or hand off from the record" });
    return;
  }
  inner.handoffs.add(sessionId);
  const t = deps.timings;
  const elapsed = (since: number) => deps.timers.now() - since;
  try {
    let note: { text: string; path: string };
    if (mode === "record") {
      note = await platform.agents.exportHandoffRecord(sessionId, tool);
    } else {
      const turnStart = deps.timers.now();
      for (;;) {
        const s = get().sessions[sessionId];
        if (!s) throw new HandoffFailure("the session disappeared");
        if (s.state !== "working") break;
        if (elapsed(turnStart) >= t.handoffTurnWaitMs) throw new HandoffFailure("the session never finished its current turn");
        await sleep(deps.timers, t.handoffPollMs);
      }
      const last = await platform.agents.loadMessages(sessionId, 1);
      const afterSeq = last.length > 0 ? last[last.length - 1]!.seq : 0;
      // Counted before and after, so a prompt left from an earlier failed handoff does not pass for this one.
      const prompts = () => (get().chat[sessionId] ?? []).filter((i) => i.kind === "user" && i.text === HANDOFF_PROMPT).length;
      const before = prompts();
      await get().send(sessionId, HANDOFF_PROMPT);
      const sent = prompts() > before;
      if (!sent) {
        if (get().drafts[sessionId]?.text.includes(HANDOFF_PROMPT)) get().setDraft(sessionId, { text: "", attachments: [] });
        throw new HandoffFailure("could not reach the session");
      }
      const noteStart = deps.timers.now();
      let found: { text: string; path: string } | null = null;
      while (!found) {
        await sleep(deps.timers, t.handoffPollMs);
        const s = get().sessions[sessionId];
        if (!s) throw new HandoffFailure("the session disappeared while writing the note");
        if (s.state === "error") throw new HandoffFailure("the session hit an error while writing the note");
        if (elapsed(noteStart) >= t.handoffNoteWaitMs) throw new HandoffFailure("timed out waiting for the handoff note");
        if (get().connection !== "connected" || s.state === "working" || s.state === "waiting_approval") continue;
        found = await platform.agents.exportHandoffNote(sessionId, afterSeq).catch(() => null);
      }
      note = found;
    }
    const sameTool = tool === old.tool;
    const created = await get().createSession(old.projectId, {
      tool,
      ...(sameTool && old.model !== null ? { model: old.model } : {}),
      ...(sameTool && old.effort !== null ? { effort: old.effort } : {}),
      ...(sameTool && old.verbosity !== null ? { verbosity: old.verbosity } : {}),
      ...(sameTool && old.serviceTier !== null ? { serviceTier: old.serviceTier } : {}),
      permissionPreset: old.permissionPreset,
      initialPrompt: successorPrompt(old.name, note.path, note.text),
      handoff: { from: old.name, note: note.text, fromSessionId: sessionId },
    });
    await get().rename(created.id, old.name);
    const grid = get().gridPanels;
    if (grid.some((p) => p.kind === "session" && p.sessionId === sessionId)) {
      await get().setGridPanels(
        grid.map((p) => (p.kind === "session" && p.sessionId === sessionId ? { kind: "session", sessionId: created.id } : p)),
      );
      get().focusSession(created.id, { preferGrid: true });
    }
    if (deleteOld) await platform.agents.deleteSession(sessionId, false, true);
    set({ toast: "Handed off: " + old.name });
  } catch (error) {
    const tail = mode === "agent" ? ' — if the agent cannot respond, retry with "From the record"' : "";
    set({ toast: "Handoff failed: " + errorMessage(error) + tail });
  } finally {
    inner.handoffs.delete(sessionId);
  }
}
