// A store value read at most once per animation frame. The stream's items change with every delta
// (thousands a second while an answer streams); rendering once per frame is all the screen can
// show. While the page is hidden no frame comes, and the value catches up when it shows. Page's loop.
import { useEffect, useRef, useState } from "react";
import { usePlatform } from "../../platform/context";
import type { AppStore } from "../../store/storeContext";

export function useFramed<T>(select: (state: AppStore) => T): T {
  const { store } = usePlatform();
  const [value, setValue] = useState(() => select(store.getState()));
  const selector = useRef(select);
  selector.current = select;
  useEffect(() => {
    let frame = 0;
    const read = () => {
      frame = 0;
      setValue(() => selector.current(store.getState()));
    };
    const unsubscribe = store.subscribe(() => {
      if (frame === 0) frame = requestAnimationFrame(read);
    });
    read();
    return () => {
      unsubscribe();
      cancelAnimationFrame(frame);
    };
  }, [store]);
  return value;
}
