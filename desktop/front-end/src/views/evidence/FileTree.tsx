// The Files tab: the project's folder tree, listed lazily, with the open folders watched while it
// shows, "Show ignored", the agent's touched mark, the context menu (reveal, trash; the editor's remote open for a project on another machine), and drag and
// drop (moves inside the tree, copies of outside files). Page's loop.
import { useEffect, useMemo, useState, type DragEvent } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { keptSessions, sameOn } from "../../store/keptSelectors";
import { errorMessage } from "../../host/hostCallError";
import type { Project } from "../../protocol/projectRecords";
import { fileIcon } from "./fileIcons";
import { VirtualRows } from "./VirtualRows";
import { visiblePath } from "./gitRules";
import { PATH_MIME } from "./panelLayout";
import { useDismiss } from "../layout/useDismiss";
import { openInVsCodeLabel, useRemoteOpen } from "../machines/openRemote";

interface Entry {
  name: string;
  path: string;
  isDir: boolean;
  ignored: boolean;
}
interface Menu {
  x: number;
  y: number;
  entry: Entry;
}

/** The height of one row of the tree, in pixels. */
const FILE_ROW_HEIGHT = 22;

const parentOf = (p: string) => (p.includes("/") ? p.slice(0, p.lastIndexOf("/")) : "");

function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export function FileTree({ project }: { project: Project }) {
  const { store, desktop } = usePlatform();
  const platform = useApp((s) => s.platform);
  const expanded = useApp((s) => s.expandedDirs[project.id]);
  const showIgnored = useApp((s) => s.showIgnored);
  const viewerPath = useApp((s) => (s.viewerProjectId === project.id && s.overlay?.kind === "viewer" ? s.viewerPath : null));
  // The sessions kept while none changes its project or touched paths (a session's list is the same
  // array until a path is added to it), so a streaming answer neither lists the sessions nor joins
  // every touched path at each frame.
  const [selectSessions] = useState(() => keptSessions(sameOn(["projectId", "touchedPaths"])));
  const sessions = useApp(selectSessions);
  const touched = useMemo(
    () => new Set(Object.values(sessions).flatMap((x) => (x.projectId === project.id ? x.touchedPaths : []))),
    [sessions, project.id],
  );
  const [listings, setListings] = useState<Record<string, Entry[]>>({});
  const [menu, setMenu] = useState<Menu | null>(null);
  const remote = useRemoteOpen(project);
  const open = useMemo(() => ["", ...(expanded ?? [])], [expanded]);
  const toast = (t: string) => store.getState().setToast(t);

  const load = (dir: string) => {
    platform?.fs.listDir(project.id, dir).then(
      (list) => setListings((l) => ({ ...l, [dir]: list })),
      () => setListings((l) => ({ ...l, [dir]: [] })),
    );
  };
  useEffect(() => {
    setListings({});
  }, [project.id]);
  useEffect(() => {
    for (const dir of open) if (!(dir in listings)) load(dir);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, project.id, listings]);
  // The open folders are watched while the tab shows; leaving clears the watch.
  const openKey = open.join("\n");
  useEffect(() => {
    if (!platform) return;
    platform.fs.watch(project.id, open).catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openKey, project.id, platform]);
  useEffect(() => () => void platform?.fs.watch(project.id, []).catch(() => {}), [project.id, platform]);
  useEffect(() => {
    if (!platform) return;
    return platform.agents.subscribe((event) => {
      if (event.type !== "fs_changed" || event.projectId !== project.id) return;
      for (const dir of event.dirs) load(dir);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [platform, project.id]);
  useDismiss(menu !== null, ".nv-ev-menu", () => setMenu(null));

  const drop = async (e: DragEvent, toDir: string) => {
    const from = e.dataTransfer.getData(PATH_MIME);
    const files = [...e.dataTransfer.files];
    if (!from && files.length === 0) return;
    e.preventDefault();
    e.stopPropagation();
    if (!platform) return;
    if (from) {
      try {
        const moved = await platform.fs.move(project.id, from, toDir);
        if (moved.moved) {
          load(parentOf(from));
          load(toDir);
        }
      } catch (err) {
        toast(errorMessage(err));
      }
      return;
    }
    for (const f of files) {
      let data: string;
      try {
        data = await readBase64(f);
      } catch {
        toast("Could not read " + f.name);
        continue;
      }
      try {
        await platform.fs.importFile(project.id, toDir, f.name, data);
      } catch (err) {
        toast(errorMessage(err));
      }
    }
    load(toDir);
  };
  const accepts = (e: DragEvent) => (e.dataTransfer.types.includes(PATH_MIME) || e.dataTransfer.types.includes("Files")) && e.preventDefault();

  const action = async (kind: "reveal" | "trash", entry: Entry) => {
    setMenu(null);
    if (!platform) return;
    try {
      const result = kind === "reveal" ? await platform.fs.reveal(project.id, entry.path) : await platform.fs.trash(project.id, entry.path);
      if (!result.supported) toast(result.reason ?? (kind === "reveal" ? "Showing files is not available here" : "Deleting files is not available here"));
      else if (kind === "trash") {
        toast("Moved to Trash: " + visiblePath(entry.name) + " — put it back from there");
        load(parentOf(entry.path));
      }
    } catch (err) {
      toast((kind === "reveal" ? "Could not show " : "Could not delete ") + visiblePath(entry.name) + ": " + errorMessage(err));
    }
  };

  // The shown tree in order, each entry with its depth: what the virtual list draws from.
  const flat = useMemo(() => {
    const openSet = new Set(open);
    const out: { entry: Entry; depth: number }[] = [];
    const walk = (dir: string, depth: number) => {
      for (const entry of listings[dir] ?? []) {
        if (!showIgnored && entry.ignored) continue;
        out.push({ entry, depth });
        if (entry.isDir && openSet.has(entry.path)) walk(entry.path, depth + 1);
      }
    };
    walk("", 0);
    return { rows: out, openSet };
  }, [listings, open, showIgnored]);

  const row = (index: number) => {
    const { entry: e, depth } = flat.rows[index]!;
    const isOpen = e.isDir && flat.openSet.has(e.path);
    return (
      <button
        type="button"
        draggable
        className={"nv-ev-file" + (e.ignored ? " nv-ev-ignored" : "") + (viewerPath === e.path ? " nv-ev-open" : "")}
        style={{ paddingLeft: 8 + depth * 12 }}
        data-path={e.path}
        onClick={() => (e.isDir ? store.getState().toggleDir(project.id, e.path) : store.getState().openFile(e.path, project.id))}
        onContextMenu={(ev) => {
          ev.preventDefault();
          // A project on another machine offers only the editor's remote open, and no menu without it.
          if (project.machine && !remote?.available) return;
          setMenu({ x: Math.min(ev.clientX, window.innerWidth - 240), y: Math.min(ev.clientY, window.innerHeight - 80), entry: e });
        }}
        onDragStart={(ev) => ev.dataTransfer.setData(PATH_MIME, e.path)}
        onDragOver={e.isDir ? accepts : undefined}
        onDrop={e.isDir ? (ev) => void drop(ev, e.path) : undefined}
      >
        <span className="nv-ev-file-icon" aria-hidden="true">
          {e.isDir ? (isOpen ? "▾" : "▸") : fileIcon(e.name)}
        </span>
        <span className="nv-ev-file-name">{visiblePath(e.name)}</span>
        {touched.has(e.path) && (
          <span className="nv-ev-touched" data-tooltip="Edited by agent">
            ◆
          </span>
        )}
      </button>
    );
  };

  const root = listings[""];
  return (
    <div className="nv-ev-files" data-testid="file-tree">
      <label className="nv-ev-subhead nv-ev-check" data-tooltip="Show what .gitignore hides — node_modules, build output, local files">
        <input type="checkbox" checked={showIgnored} onChange={(e) => store.getState().setShowIgnored(e.target.checked)} /> Show ignored
      </label>
      {root !== undefined && root.filter((e) => showIgnored || !e.ignored).length === 0 ? (
        <div className="nv-ev-scroll nv-ev-tree" onDragOver={accepts} onDrop={(ev) => void drop(ev, "")}>
          <p className="nv-ev-note">Empty</p>
        </div>
      ) : (
        <VirtualRows
          className="nv-ev-scroll nv-ev-tree"
          onDragOver={accepts}
          onDrop={(ev) => void drop(ev, "")}
          count={flat.rows.length}
          height={() => FILE_ROW_HEIGHT}
          rowKey={(i) => flat.rows[i]!.entry.path}
          row={row}
        />
      )}
      {menu && remote && (
        <div className="nv-ev-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          <button
            type="button"
            role="menuitem"
            data-tooltip={remote.title}
            onClick={() => {
              setMenu(null);
              void remote.open(menu.entry.path);
            }}
          >
            {openInVsCodeLabel}
          </button>
        </div>
      )}
      {menu && !remote && (
        <div className="nv-ev-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          <button type="button" role="menuitem" data-tooltip={"Show " + menu.entry.name + " in " + desktop.fileManagerName} onClick={() => void action("reveal", menu.entry)}>
            Reveal in {desktop.fileManagerName}
          </button>
          <button type="button" role="menuitem" data-tooltip="Moves it to the Trash — you can put it back from there" onClick={() => void action("trash", menu.entry)}>
            Move {menu.entry.isDir ? "folder" : "file"} to Trash
          </button>
        </div>
      )}
    </div>
  );
}
