// The History tab: the newest 100 commits with their graph lanes; a click opens the commit in the
// Git overlay. Page's loop.
import { useApp, usePlatform } from "../../platform/context";
import type { Project } from "../../protocol/projectRecords";
import { commitLanes, commitLine, type GitCommit, type LaneRow } from "./gitRules";
import { useGitLoad } from "./GitTab";

const LIMIT = 100;
const ROW = 38;
const LANE = 12;

function GraphCell({ row, lanes, head, merge }: { row: LaneRow; lanes: number; head: boolean; merge: boolean }) {
  const x = (i: number) => LANE / 2 + i * LANE;
  const mid = ROW / 2;
  return (
    <svg className="nv-ev-graph" width={Math.max(1, lanes) * LANE} height={ROW} aria-hidden="true">
      {row.above.map((i) => (
        <line key={"a" + i} x1={x(i)} y1={0} x2={x(i === row.lane || !row.below.includes(i) ? row.lane : i)} y2={i === row.lane || !row.below.includes(i) ? mid : ROW} />
      ))}
      {row.below
        .filter((i) => !row.above.includes(i) || row.edges.includes(i))
        .map((i) => (
          <line key={"b" + i} x1={x(row.edges.includes(i) ? row.lane : i)} y1={row.edges.includes(i) ? mid : 0} x2={x(i)} y2={ROW} />
        ))}
      <circle cx={x(row.lane)} cy={mid} r={merge ? 4.5 : 3.5} className={head ? "nv-ev-dot-head" : "nv-ev-dot"} />
    </svg>
  );
}

export function HistoryTab({ project }: { project: Project }) {
  const { store } = usePlatform();
  const platform = useApp((s) => s.platform);
  const [commits] = useGitLoad<GitCommit[]>(project.id, () => platform!.git.log(project.id, LIMIT), []);
  const now = Date.now();
  if (commits === null) return <p className="nv-ev-note">Loading…</p>;
  if (commits.length === 0) return <p className="nv-ev-note">No commits yet</p>;
  const { rows, lanes } = commitLanes(commits);
  const many = new Set(commits.map((c) => c.author)).size > 1;
  return (
    <div className="nv-ev-scroll" data-testid="history-tab">
      <ul>
        {commits.map((c, i) => (
          <li key={c.sha}>
            <button type="button" className="nv-ev-commit-row" data-tooltip={c.subject + " — " + c.author} onClick={() => store.getState().openCommit(c.sha)}>
              <GraphCell row={rows[i]!} lanes={lanes} head={i === 0} merge={c.parents.length > 1} />
              <span className="nv-ev-commit-text">
                <span className="nv-ev-subject">{c.subject}</span>
                <span className="nv-ev-faint">{commitLine(c, now, many)}</span>
              </span>
            </button>
          </li>
        ))}
      </ul>
      {commits.length >= LIMIT && <p className="nv-ev-note">Newest {LIMIT} commits — older ones are not listed</p>}
    </div>
  );
}
