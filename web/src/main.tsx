import { createRoot } from "react-dom/client";
import { Toaster } from "sonner";
import { PosTerminalPage } from "./pairing/PosTerminalPage";
import "./styles/globals.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <>
      <PosTerminalPage />
      <Toaster theme="dark" position="top-center" />
    </>,
  );
}
