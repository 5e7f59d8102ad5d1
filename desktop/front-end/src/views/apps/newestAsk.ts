// One open question to the user at a time for an app frame (a link to open, a message to send): a
// newer question refuses the older one. The older one is answered outside React's state update,
// so the newer one stays shown; each question is answered once, and the one still open is refused
// when its place goes away. Runs on the page's loop.
import { useCallback, useEffect, useRef, useState } from "react";

export interface Asked<T, R> {
  body: T;
  answer(value: R): void;
}

export function useNewestAsk<T, R>(refusal: R): [Asked<T, R> | null, (body: T, settle: (value: R) => void) => void] {
  const current = useRef<Asked<T, R> | null>(null);
  const [shown, setShown] = useState<Asked<T, R> | null>(null);
  const ask = useCallback(
    (body: T, settle: (value: R) => void) => {
      let answered = false;
      const me: Asked<T, R> = {
        body,
        answer: (value) => {
          if (answered) return;
          answered = true;
          if (current.current === me) {
            current.current = null;
            setShown(null);
          }
          settle(value);
        },
      };
      const older = current.current;
      current.current = me;
      setShown(me);
      older?.answer(refusal);
    },
    [refusal],
  );
  useEffect(() => () => current.current?.answer(refusal), [refusal]);
  return [shown, ask];
}
