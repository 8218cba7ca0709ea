import { Portal } from "@radix-ui/react-portal";
import { useCallback, useEffect, useRef, useState } from "react";
import { KeyboardControllerCore, type ShowSetting, type ShownTarget } from "./controller-core";
import { OnScreenKeyboard } from "./OnScreenKeyboard";

export interface KeyboardControllerProps {
  show: ShowSetting;
  hasTouch: boolean;
}

export function KeyboardController({ show, hasTouch }: KeyboardControllerProps) {
  const [target, setTarget] = useState<ShownTarget | null>(null);
  const coreRef = useRef<KeyboardControllerCore | null>(null);

  useEffect(() => {
    const core = new KeyboardControllerCore(document, { show, hasTouch }, setTarget);
    coreRef.current = core;
    core.mount();
    setTarget(core.target);
    return () => {
      core.unmount();
      coreRef.current = null;
    };
    // The core is created once; option changes reach it below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    coreRef.current?.setOptions({ show, hasTouch });
  }, [show, hasTouch]);

  const onInsert = useCallback((text: string) => void coreRef.current?.insert(text), []);
  const onDelete = useCallback(() => void coreRef.current?.deleteBack(), []);
  const onEnter = useCallback(() => coreRef.current?.enter(), []);
  const onHide = useCallback(() => coreRef.current?.hide(), []);
  const getTextBeforeCursor = useCallback(() => coreRef.current?.textBeforeCursor() ?? "", []);
  const onHeightChange = useCallback((px: number) => coreRef.current?.setHeight(px), []);

  if (!target) return null;
  return (
    <Portal>
      <OnScreenKeyboard
        layout={target.layout}
        onInsert={onInsert}
        onDelete={onDelete}
        onEnter={onEnter}
        onHide={onHide}
        getTextBeforeCursor={getTextBeforeCursor}
        onHeightChange={onHeightChange}
      />
    </Portal>
  );
}
