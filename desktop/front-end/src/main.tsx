import { createRoot } from "react-dom/client";
import "./main.css";
import { HostStatusScreen } from "./startup/HostStatusScreen";

createRoot(document.getElementById("root")!).render(<HostStatusScreen />);
