import { cn } from "../lib/cn";

/**
 * The service's mark (a receipt folded into a speech bubble) and its name. Drawn in black;
 * on the dark palette it is turned white with a filter.
 */
export function ServiceLogo({ className }: { className?: string }) {
  return (
    <svg
      role="img"
      aria-label="Kurlo"
      viewBox="0 0 240 60"
      className={cn("brightness-0 invert", className)}
      xmlns="http://www.w3.org/2000/svg"
    >
      <g fill="#000">
        <path d="M8 6h34a6 6 0 0 1 6 6v30a6 6 0 0 1-6 6H26l-10 9v-9H8a6 6 0 0 1-6-6V12a6 6 0 0 1 6-6Z" />
      </g>
      <g fill="none" stroke="#fff" strokeWidth="4" strokeLinecap="round">
        <path d="M13 19h24M13 27h24M13 35h14" />
      </g>
      <circle cx="36" cy="35" r="3" fill="#fff" />
      <g fill="#000">
        {/* K */}
        <path d="M62 10h9v17l14-17h11L81 28l16 22H85L74 34l-3 4v12h-9Z" />
        {/* u */}
        <path d="M101 21h8.5v16c0 4 2 6 5.5 6s6-2.6 6-6.6V21h8.5v29h-8.2v-3.6c-2 2.9-5 4.4-8.7 4.4-7.2 0-11.6-4.6-11.6-12.4Z" />
        {/* r */}
        <path d="M136 21h8.2v4.4c1.6-3.2 4.3-5 8-5 .9 0 1.8.1 2.6.3v7.8a12 12 0 0 0-3.2-.4c-4.6 0-7.1 3-7.1 8.2V50H136Z" />
        {/* l */}
        <path d="M159 8h8.5v42H159Z" />
        {/* o */}
        <path d="M187.5 20.2c9.2 0 15.5 6.3 15.5 15.2S196.7 50.8 187.5 50.8 172 44.3 172 35.4s6.3-15.2 15.5-15.2Zm0 7.3c-4.1 0-6.9 3.2-6.9 7.9s2.8 8 6.9 8 6.9-3.3 6.9-8-2.8-7.9-6.9-7.9Z" />
      </g>
    </svg>
  );
}
