// The move rule of drag-and-drop reordering: the dragged id goes before or after the target;
// moving onto itself or with an unknown id changes nothing. Pure.
export function moveId(order: string[], moved: string, target: string, after: boolean): string[] {
  if (moved === target || !order.includes(moved) || !order.includes(target)) return order;
  const rest = order.filter((id) => id !== moved);
  const at = rest.indexOf(target) + (after ? 1 : 0);
  return [...rest.slice(0, at), moved, ...rest.slice(at)];
}
