// A question's answer from its picks and own text: the selected labels, then the trimmed own
// answer when given. Pure.
export interface QuestionPick {
  selected: string[];
  own: string | null;
}

export function answersOf(pick: QuestionPick | undefined): string[] {
  if (!pick) return [];
  const own = pick.own?.trim() ?? "";
  return own ? [...pick.selected, own] : [...pick.selected];
}

export function choose(pick: QuestionPick, label: string, multi: boolean): QuestionPick {
  if (multi) {
    const selected = pick.selected.includes(label) ? pick.selected.filter((l) => l !== label) : [...pick.selected, label];
    return { ...pick, selected };
  }
  return { selected: [label], own: null };
}
